# Sourced by run.sh and screenshot.sh: building the window program for Windows, a virtual display,
# and Wine's own fonts in a prefix.

# Builds QbaExtractor.exe (Release) in $1 and prints its path.
build_window_program() {
  local root=$1 build=$2
  "$root/scripts/setup.sh" >&2
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target QbaExtractor >&2
  echo "$build/ui/QbaExtractor.exe"
}

# Starts Xvfb with a 1024 x 768 screen and exports DISPLAY. The display number is
# $QBA_XVFB_DISPLAY when set, else the first free one.
virtual_display_begin() {
  local fifo n
  if [ -n "${QBA_XVFB_DISPLAY:-}" ]; then
    Xvfb ":$QBA_XVFB_DISPLAY" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    VIRTUAL_DISPLAY_PID=$!
    n=$QBA_XVFB_DISPLAY
    local deadline=$((SECONDS + 10))
    until [ -e "/tmp/.X11-unix/X$n" ] || [ $SECONDS -ge $deadline ]; do sleep 0.1; done
  else
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 &
    VIRTUAL_DISPLAY_PID=$!
    read -r n <"$fifo"
    rm -f "$fifo"
  fi
  export DISPLAY=":$n"
}

virtual_display_end() {
  if [ -n "${VIRTUAL_DISPLAY_PID:-}" ]; then
    kill "$VIRTUAL_DISPLAY_PID" 2>/dev/null || true
    wait "$VIRTUAL_DISPLAY_PID" 2>/dev/null || true
    unset VIRTUAL_DISPLAY_PID
  fi
}

# Some Wine packages leave a new prefix without Wine's own fonts (seen: Debian's Wine 8): the
# caption buttons then show letters instead of their symbols. Copies them in when missing.
install_wine_fonts() {
  local prefix=$1 fonts
  fonts=$(ls -d /usr/share/wine/fonts /opt/wine*/share/wine/fonts 2>/dev/null | head -n 1 || true)
  [ -n "$fonts" ] || return 0
  mkdir -p "$prefix/drive_c/windows/Fonts"
  [ -e "$prefix/drive_c/windows/Fonts/marlett.ttf" ] || cp -n "$fonts"/* "$prefix/drive_c/windows/Fonts/"
}
