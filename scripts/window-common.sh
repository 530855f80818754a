# Sourced by run.sh and screenshot.sh: building the window program for Windows and Wine's own
# fonts in a prefix.

# Builds QbaExtractor.exe (Release) in $1 and prints its path.
build_window_program() {
  local root=$1 build=$2
  "$root/scripts/setup.sh" >&2
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target QbaExtractor >&2
  echo "$build/ui/QbaExtractor.exe"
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
