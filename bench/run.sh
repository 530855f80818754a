#!/bin/sh
# The benchmark: builds qba (Release) and the bound probe, generates the three workloads once
# under $QBA_BENCH_DIR (default /tmp/qba-bench, about 7 GB), and times `qba extract` against GNU
# tar, bsdtar, 7z and the one-thread and parallel bounds, and `qba pack` against tar -cf (as it
# is and followed by an fsync of its output) and bsdtar -cf. Slow (several minutes); not part of CI.
#   bench/run.sh [W1 W2 W3 W1S W1L] [--rounds N] [--only extract|pack|digests|update|test|mount] (W4: only when named) [--design]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${QBA_BENCH_BUILD:-$root/build-bench}
work=${QBA_BENCH_DIR:-/tmp/qba-bench}

for tool in bsdtar 7z /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool (apt-get install libarchive-tools p7zip-full time)" >&2; exit 2; }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQBA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target qba qba_extract qba_paths qba_names qba_platform >/dev/null
# The io_uring bound where liburing is installed (Debian: liburing-dev).
uring=""
if pkg-config --exists liburing 2>/dev/null; then
  uring="-DQBA_BENCH_URING $(pkg-config --cflags --libs liburing)"
fi
# shellcheck disable=SC2086 # $uring is a list of flags
g++ -std=c++20 -O2 -Wall -Wextra -I"$root" "$here/EngineVariants.cpp" \
    "$build/libqba_extract.a" "$build/libqba_paths.a" "$build/libqba_archive.a" "$build/libqba_platform.a" \
    "$build/libqba_names.a" $uring -pthread \
    -o "$build/qba_bench_variants"

# The floor of FUSE for the mount rows, where libfuse 3 is.
floor=""
if pkg-config --exists fuse3 2>/dev/null; then
  # shellcheck disable=SC2046 # the flags are a list
  gcc -O2 -Wall -Wextra "$here/FuseFloor.c" $(pkg-config --cflags --libs fuse3) -o "$build/qba_fuse_floor"
  floor="--floor=$build/qba_fuse_floor"
fi

exec python3 "$here/bench.py" $floor --qba "$build/cli/qba" --variants "$build/qba_bench_variants" \
    --work "$work" "$@"
