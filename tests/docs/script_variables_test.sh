#!/usr/bin/env bash
# The README's table of the scripts' variables matches the scripts: every variable that a script
# takes from the environment (read with a default, ${NAME:-...}, and never set by the scripts) has
# a row, and every row names a variable that some script reads.
# Usage: script_variables_test.sh SOURCE_DIR
set -euo pipefail
root=$1
scripts=("$root"/scripts/*.sh "$root"/bench/run.sh)

read_with_default=$(grep -ohE '\$\{[A-Za-z_][A-Za-z0-9_]*:?[-=]' "${scripts[@]}" |
  sed -E 's/^\$\{//; s/:?[-=]$//' | sort -u)
assigned=$(grep -ohE '^[[:space:]]*(export |local )?[A-Za-z_][A-Za-z0-9_]*=' "${scripts[@]}" |
  sed -E 's/^[[:space:]]*(export |local )?//; s/=$//' | sort -u)
from_environment=$(comm -23 <(echo "$read_with_default") <(echo "$assigned"))

# The rows of the table under the README heading "Where the scripts put things".
rows=$(awk '/^## /{inside = ($0 ~ /^## Where the scripts put things/)} inside' "$root/README.md" |
  { grep -oE '^\| `[A-Za-z_][A-Za-z0-9_]*`' || true; } | sed -E 's/^\| `//; s/`$//' | sort -u)

failures=0
[ -n "$rows" ] || { echo "FAIL: the README has no table under 'Where the scripts put things'"; exit 1; }
for name in $from_environment; do
  grep -qx "$name" <<<"$rows" || { echo "FAIL: $name is read by the scripts but not in the README's table"; failures=1; }
done
for name in $rows; do
  grep -qE "\\\$\\{?$name([^A-Za-z0-9_]|\$)" "${scripts[@]}" ||
    { echo "FAIL: the README's table names $name, which no script reads"; failures=1; }
done
[ "$failures" -eq 0 ] && echo "README table agrees with the scripts:" $rows
exit "$failures"
