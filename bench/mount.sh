#!/bin/sh
# The mount's benchmark (bench/mount.py): builds qba (Release) and times qba mount on W1, an
# archive of 200,000 entries and W3, generated once under $QBA_BENCH_DIR (default
# /tmp/qba-bench-mount, about 3 GB). Needs /dev/fuse and fusermount3. Not part of CI.
#   bench/mount.sh [--rounds N] [--only write]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${QBA_BENCH_BUILD:-$root/build-bench}
work=${QBA_BENCH_DIR:-/tmp/qba-bench-mount}

command -v fusermount3 >/dev/null || { echo "bench: needs fusermount3 (apt-get install fuse3)" >&2; exit 2; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQBA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target qba >/dev/null
exec python3 "$here/mount.py" --qba "$build/cli/qba" --work "$work" "$@"
