#!/usr/bin/env bash
# The Win32 calls per extracted entry of qba.exe and of the window program, counted in Wine's
# relay log (WINEDEBUG=+relay): each program extracts an archive of N small files and one of 2N
# in the same 10 folders, and the difference of the two runs' calls, divided by N, is printed by
# API name. qba.exe runs `extract -q -j J`; the window is driven as the end-to-end tests drive
# it (tests/e2e/WindowRun.cpp: the archive picked in the open-file dialog, Extract pressed, the last
# box answered), and only its window thread's calls from the Extract command to that box count.
# Call counts only: the relay log makes every call slow, so no time here means anything.
# Not part of CI.
#   bench/win32-calls.sh [--source DIR] [--cli QBA.EXE] [--window QBAEXTRACTOR.EXE] [-n N] [-j J]
# The exes are built from DIR (default: this tree) in DIR/build/win-calls unless both are given.
# Needs wine, Xvfb and the mingw-w64 cross compiler (scripts/setup.sh installs them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
source=$root cli="" window="" entries=100 jobs=1
while [ $# -gt 0 ]; do
  case $1 in
    --source) source=$(cd "$2" && pwd); shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --window) window=$(realpath "$2"); shift 2 ;;
    -n) entries=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    *) sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done

if [ -z "$cli" ] || [ -z "$window" ]; then
  # Built as the exes that ship are: the win32 thread model, no tests.
  build=$source/build/win-calls
  cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/i686-w64-mingw32.cmake" \
    -DQBA_THREAD_MODEL=win32 -DCMAKE_BUILD_TYPE=Release -DQBA_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target qba QbaExtractor >/dev/null
  cli=${cli:-$build/cli/qba.exe}
  window=${window:-$build/ui/QbaExtractor.exe}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qba-win32-calls.XXXXXX")
. "$root/scripts/wine-session.sh"
finish() {
  wine_session_end
  rm -rf "$work"
}
trap finish EXIT

i686-w64-mingw32-g++-posix -std=c++20 -O2 -I"$root" -DQBA_EXTRACTOR_EXE='""' -DQBA_CLI_EXE='""' \
  "$root/tests/e2e/WindowRun.cpp" "$root/tests/e2e/E2eHarness.cpp" -static -o "$work/WindowRun.exe"
small=$entries large=$((2 * entries))
for n in $small $large; do
  mkdir -p "$work/cli$n" "$work/window$n"
  python3 "$here/relay_calls.py" archive "$n" "$work/cli$n/a.qba"
  cp "$work/cli$n/a.qba" "$work/window$n/a.qba"
done

wine_session_begin "$work/prefix" xvfb
windows() { winepath -w "$1" 2>/dev/null; }

# Runs the program on the archive of $1 entries and leaves its calls in $work/$2$1.json.
run() {
  local n=$1 kind=$2 log="$work/relay.log" got
  if [ "$kind" = cli ]; then
    (cd "$work/cli$n" && WINEDEBUG=+relay wine "$cli" extract -q -j "$jobs" -o out a.qba 2>"$log" >/dev/null)
    got=$(find "$work/cli$n/out" -type f | wc -l)
    python3 "$here/relay_calls.py" count "$cli" "$log" >"$work/$kind$n.json"
  else
    QBA_PROGRAM_WINEDEBUG=+relay wine "$work/WindowRun.exe" "$(windows "$window")" \
      "$(windows "$work/window$n")\\" a.qba 2>"$log" | tr -d '\r' >"$work/box.txt"
    [ "$(cat "$work/box.txt")" = Done ] || { echo "win32-calls: the run ended with: $(cat "$work/box.txt")" >&2; exit 1; }
    got=$(find "$work/window$n/__a.qba" -type f | wc -l)
    python3 "$here/relay_calls.py" count "$window" --window "$log" >"$work/$kind$n.json"
  fi
  rm -f "$log"
  [ "$got" -eq "$n" ] || { echo "win32-calls: $kind wrote $got of $n files" >&2; exit 1; }
}

for kind in cli window; do
  run "$small" "$kind"
  run "$large" "$kind"
done
echo "qba.exe extract -q -j $jobs ($cli), calls per entry (runs of $small and $large entries):"
python3 "$here/relay_calls.py" table "$entries" "$work/cli$small.json" "$work/cli$large.json"
echo
echo "the window ($window), calls per entry (runs of $small and $large entries):"
python3 "$here/relay_calls.py" table "$entries" "$work/window$small.json" "$work/window$large.json"
