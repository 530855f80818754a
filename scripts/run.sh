#!/usr/bin/env bash
# The README's run command: builds the window program for 32-bit Windows and starts it.
# On Linux it runs under Wine, on your display, or on a virtual display of its own (Xvfb) when
# there is none; the Wine prefix is made once under ~/.cache/qba-extractor. On Windows (Git Bash
# with CMake and MinGW-w64) it builds and runs the exe directly; or simply run QbaExtractor.exe.
set -euo pipefail
if [ $# -gt 0 ]; then
  echo "usage: scripts/run.sh   (no arguments; the README lists the variables it reads)" >&2
  case "$1" in -h | --help) exit 0 ;; *) exit 2 ;; esac
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QBA_BUILD_DIR:-$root/build}

case "$(uname -s)" in
  MINGW* | MSYS* | CYGWIN*)
    cmake -S "$root" -B "$build/win" -DCMAKE_BUILD_TYPE=Release
    cmake --build "$build/win" --target QbaExtractor
    exec "$build/win/ui/QbaExtractor.exe"
    ;;
esac

. "$root/scripts/window-common.sh"
. "$root/scripts/wine-session.sh"
exe=$(build_window_program "$root" "$build/win")
prefix=${QBA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/qba-extractor/wineprefix}

finish() { wine_session_end; virtual_display_end; }
trap finish EXIT
if [ -z "${DISPLAY:-}" ]; then
  virtual_display_begin
  cat >&2 <<EOF
run: no display: the program runs on a virtual display of its own, $DISPLAY (Xvfb), where it cannot
run: be seen. To photograph the window that is running now, from another terminal:
run:     import -display $DISPLAY -window root shot.png
run: Stop with Ctrl+C.
EOF
fi
[ -f "$prefix/system.reg" ] || echo "run: making a Wine prefix in $prefix (once, about 20 s)" >&2
wine_session_begin "$prefix"
install_wine_fonts "$prefix"
echo "run: starting $exe" >&2
status=0
wine "$exe" || status=$?
exit "$status"
