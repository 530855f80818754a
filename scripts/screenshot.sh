#!/usr/bin/env bash
# Takes a picture of the real window under Wine, with its frame, and writes it to docs/window.png
# (or to the path given). It starts a copy of the program of its own, inside Wine's own desktop on a
# virtual display, so the picture does not depend on the machine's screen or window manager; a
# program already running (scripts/run.sh) is not the one photographed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QBA_BUILD_DIR:-$root/build}

usage() {
  cat <<EOF
usage: scripts/screenshot.sh [OUT.png]
Starts a copy of the window program of its own on a virtual display, photographs it and writes
OUT.png; with no argument, docs/window.png (the README's picture, tracked by git).
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  -*) usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }
out=${1:-$root/docs/window.png}

. "$root/scripts/window-common.sh"
. "$root/scripts/wine-session.sh"
exe=$(build_window_program "$root" "$build/win")
prefix=$build/wineprefix-screenshot
work=$(mktemp -d)

desktop_pid=
finish() {
  [ -z "$desktop_pid" ] || kill "$desktop_pid" 2>/dev/null || true
  wine_session_end
  virtual_display_end
  rm -rf "$work"
}
trap finish EXIT
virtual_display_begin
echo "screenshot: starting a copy of the program of its own on $DISPLAY; the picture goes to $out" >&2
wine_session_begin "$prefix"
install_wine_fonts "$prefix"
wine explorer /desktop=shot,1024x768 "$exe" </dev/null >/dev/null 2>&1 &
desktop_pid=$!

# The window is the only thing on the plain desktop: trimming the background leaves it. Done when
# two pictures in a row show it, the same, at its width of 332 pixels.
deadline=$((SECONDS + 60))
previous=
while :; do
  import -window root "$work/screen.png"
  convert "$work/screen.png" -trim +repage "$work/window.png" 2>/dev/null
  size=$(identify -format '%w' "$work/window.png")
  current=$(md5sum <"$work/window.png")
  [ "$size" = 332 ] && [ "$current" = "$previous" ] && break
  previous=$current
  if [ $SECONDS -ge $deadline ]; then
    echo "screenshot: the window did not appear within 60 s" >&2
    exit 1
  fi
  sleep 0.5
done
mkdir -p "$(dirname "$out")"
cp "$work/window.png" "$out"
echo "screenshot: $out ($(identify -format '%wx%h' "$out"))"
