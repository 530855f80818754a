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
# Some tests time signals and child processes against a machine that every stage loads at once: a
# test that fails is run once more, and fails the run only when it fails twice (both are printed).
retry=(--repeat until-pass:2)

step "native build and tests"
cmake -S "$root" -B "$build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/native" -j"$jobs"
ctest --test-dir "$build/native" --output-on-failure "${retry[@]}" -j"$jobs"

step "swap races: qba against a process that swaps folders and files for links as it works (at most 60 s)"
QBA_RACE_SECONDS=10 timeout 60 "$build/native/tests/race/SwapRaceTest"

step "native tests under AddressSanitizer and UndefinedBehaviorSanitizer, and ${fuzz_seconds} s of fuzzing"
cmake -S "$root" -B "$build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQBA_FUZZ=ON \
  -DQBA_FUZZ_SECONDS="$fuzz_seconds" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build/sanitize" -j"$jobs"
ctest --test-dir "$build/sanitize" --output-on-failure "${retry[@]}" -j"$jobs"

step "parallel writers under ThreadSanitizer: in process, qba -j 8 and pack's readers through their command tests"
cmake -S "$root" -B "$build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQBA_TSAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build/tsan" -j"$jobs" --target qba ParallelWritersTest QbaCommandTest PackCommandTest
# A report ends the process with status 66, which fails the test (the child's status is compared).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$build/tsan/tests/unit/ParallelWritersTest"
"$build/tsan/tests/cli/QbaCommandTest" --gtest_filter='*Parallel*:*CtrlC*:*Extract*'
"$build/tsan/tests/cli/PackCommandTest" # the threads that read ahead of pack's writing
unset TSAN_OPTIONS

step "Windows build and its tests under Wine"
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/win" -j"$jobs"
. "$root/scripts/wine-session.sh"
rm -rf "$build/wineprefix"
small_disk=""
# As root, a 1 MiB file system as drive Q: for the tests of a destination that runs out of room.
wine_session_before_server() {
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$build/smalldisk"
    if mount -t tmpfs -o size=1m qba-small "$build/smalldisk"; then
      small_disk="$build/smalldisk"
      mkdir "$small_disk/d"
      ln -sfn "$small_disk/d" "$WINEPREFIX/dosdevices/q:"
      export QBA_SMALL_DISK='Q:\'
    else
      echo "test: cannot mount a small file system; the Wine tests of a full destination skip" >&2
    fi
  fi
}
finish() {
  wine_session_end
  if [ -n "$small_disk" ]; then umount "$small_disk" 2>/dev/null || true; fi
}
trap finish EXIT
wine_session_begin "$build/wineprefix" xvfb
ctest --test-dir "$build/win" --output-on-failure --timeout 300 "${retry[@]}" -j"$jobs"

step "qba64.dll: the library's tests built for 64-bit Windows, under Wine in a 64-bit prefix of their own"
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  cmake -S "$root" -B "$build/win64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/win64" -j"$jobs" --target LibraryTest
  (
    export WINEPREFIX="$build/wineprefix64" WINEARCH=win64 WINEDEBUG=-all
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i </dev/null >/dev/null 2>&1
    # Seen here: under wine64 the test process can stay alive after its last test has passed and
    # its report is written. The report decides; a process that has not ended after 180 s is ended.
    report="$build/win64/library-test.xml"
    rm -f "$report"
    status=0
    timeout 180 wine "$build/win64/tests/lib/LibraryTest.exe" --gtest_output="xml:Z:$report" </dev/null || status=$?
    wineserver -k || true
    if [ "$status" -eq 124 ] && [ -f "$report" ] && grep -q '<testsuites[^>]* failures="0"[^>]* errors="0"' "$report"; then
      echo "test: LibraryTest.exe passed every test but did not end under wine64; ended after 180 s" >&2
      status=0
    fi
    exit "$status"
  )
else
  echo "test: no x86_64 mingw-w64 compiler or wine64 here (scripts/setup.sh installs them); qba64.dll is not tested" >&2
fi

step "qba.exe under Wine, through the command line's own tests"
for suite in QbaCommandTest SafeOutputTest PackCommandTest RepackLoopTest LayoutKeptTest MountTest; do
  QBA_TEST_EXE="$build/win/shipped/cli/qba.exe" QBA_TEST_LAUNCHER=wine "$build/native/tests/cli/$suite"
done
# The swap races against qba.exe: the swapping process is a host process, which the Windows share
# modes do not bind. At most 12 s each; with the native ones, the races take at most 44 s.
QBA_RACE_ROUNDS=150 QBA_RACE_SECONDS=12 QBA_TEST_EXE="$build/win/shipped/cli/qba.exe" QBA_TEST_LAUNCHER=wine \
  timeout 60 "$build/native/tests/race/SwapRaceTest"
step "all tests passed"
