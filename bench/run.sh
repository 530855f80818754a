#!/bin/sh
# The benchmark: builds qba (Release) and the engine-variant probe, generates the three
# workloads once under $QBA_BENCH_DIR (default /tmp/qba-bench, about 7 GB), and times
# `qba extract` against GNU tar, bsdtar and 7z, and `qba pack` against tar -cf and bsdtar -cf.
# Slow (several minutes); not part of CI.
#   bench/run.sh [W1 W2 W3] [--rounds N] [--only extract|pack]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${QBA_BENCH_BUILD:-$root/build-bench}
work=${QBA_BENCH_DIR:-/tmp/qba-bench}

for tool in bsdtar 7z /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool (apt-get install libarchive-tools p7zip-full time)" >&2; exit 2; }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQBA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qba qba_extract qba_platform >/dev/null
g++ -std=c++20 -O2 -Wall -Wextra -I"$root" "$here/EngineVariants.cpp" \
    "$build/libqba_extract.a" "$build/libqba_archive.a" "$build/libqba_platform.a" -pthread -o "$build/qba_bench_variants"

exec python3 "$here/bench.py" --qba "$build/cli/qba" --variants "$build/qba_bench_variants" \
    --work "$work" "$@"
