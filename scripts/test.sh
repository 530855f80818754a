#!/usr/bin/env bash
# Builds both configurations and runs every test: native unit tests, the same under AddressSanitizer
# and UndefinedBehaviorSanitizer, a bounded fuzz run of the archive reader, and the Windows build's
# tests under Wine (unit, Win32 and end-to-end tests of the real exe on a virtual display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QBA_BUILD_DIR:-$root/build}
jobs=$(nproc)
fuzz_seconds=${QBA_FUZZ_SECONDS:-60}

"$root/scripts/setup.sh"

step() { printf '\n=== %s\n' "$*"; }

step "native build and tests"
cmake -S "$root" -B "$build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/native" -j"$jobs"
ctest --test-dir "$build/native" --output-on-failure -j"$jobs"

step "native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQBA_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build/sanitize" -j"$jobs"
ctest --test-dir "$build/sanitize" --output-on-failure -j"$jobs"

step "fuzzing the archive reader for ${fuzz_seconds} s"
cmake -S "$root" -B "$build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQBA_FUZZ=ON -DQBA_TESTS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build/fuzz" -j"$jobs" --target ReaderFuzz ReaderFuzzSeeds
"$build/fuzz/tests/fuzz/run-fuzz.sh" "$fuzz_seconds"

step "Windows build and its tests under Wine"
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/win" -j"$jobs"
. "$root/scripts/wine-session.sh"
rm -rf "$build/wineprefix"
trap wine_session_end EXIT
wine_session_begin "$build/wineprefix" xvfb
ctest --test-dir "$build/win" --output-on-failure --timeout 300
step "all tests passed"
