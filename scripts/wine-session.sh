# Sourced by the test and run scripts: a private Wine prefix with its server up, and a virtual display of
# its own when asked for. Everything started here is ended by wine_session_end, by pid or by prefix.
# Usage: wine_session_begin PREFIX_DIR [xvfb]; ...; wine_session_end

wine_session_begin() {
  local prefix=$1 want_display=${2:-}
  # A 32-bit prefix, as the programs are, also where wine64 is installed (for qba64.dll's tests,
  # which make a 64-bit prefix of their own: WINEARCH=win64 before this).
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=${WINEARCH:-win32}
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1
    # A crash must fail the test, not wait for someone to close Wine's debugger dialog.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
    # On the virtual display, every window lives in one Wine desktop of the display's size. Xvfb runs
    # no window manager, and Wine's X driver waits two seconds for one each time a window of its own
    # (every dialog and box) is hidden; inside Wine's desktop nothing waits, and focus and activation
    # are Wine's alone, not raced by X focus events.
    if [ "$want_display" = xvfb ]; then
      wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f </dev/null >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d "$VIRTUAL_DISPLAY_SIZE" /f \
        </dev/null >/dev/null 2>&1
    fi
    wineserver -w
  fi
  if [ "$want_display" = xvfb ]; then virtual_display_begin; fi
  # A caller's last changes to the prefix (drive letters) must be made before the server starts.
  if declare -F wine_session_before_server >/dev/null; then wine_session_before_server; fi
  # Server and services up front, detached, so that no test pays for them or inherits their pipes.
  wineserver -p </dev/null >/dev/null 2>&1 &
  wine wineboot </dev/null >/dev/null 2>&1
}

wine_session_end() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null || true
  virtual_display_end
}

VIRTUAL_DISPLAY_SIZE=1024x768

# Starts Xvfb with a 1024 x 768 screen and exports DISPLAY. The display number is
# $QBA_XVFB_DISPLAY when set, else the first free one.
virtual_display_begin() {
  local fifo n
  if [ -n "${QBA_XVFB_DISPLAY:-}" ]; then
    Xvfb ":$QBA_XVFB_DISPLAY" -screen 0 ${VIRTUAL_DISPLAY_SIZE}x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    VIRTUAL_DISPLAY_PID=$!
    n=$QBA_XVFB_DISPLAY
    local deadline=$((SECONDS + 10))
    until [ -e "/tmp/.X11-unix/X$n" ] || [ $SECONDS -ge $deadline ]; do sleep 0.1; done
  else
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 ${VIRTUAL_DISPLAY_SIZE}x24 -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 &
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
