# Sourced by the test and run scripts: a private Wine prefix with its server up, and a virtual display of
# its own when asked for. Everything started here is ended by wine_session_end, by pid or by prefix.
# Usage: wine_session_begin PREFIX_DIR [xvfb]; ...; wine_session_end

wine_session_begin() {
  local prefix=$1 want_display=${2:-}
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1
    # A crash must fail the test, not wait for someone to close Wine's debugger dialog.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
    wineserver -w
  fi
  if [ "$want_display" = xvfb ]; then
    local fifo; fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 &
    WINE_SESSION_XVFB=$!
    local n; read -r n <"$fifo"; rm -f "$fifo"
    export DISPLAY=":$n"
  fi
  # A caller's last changes to the prefix (drive letters) must be made before the server starts.
  if declare -F wine_session_before_server >/dev/null; then wine_session_before_server; fi
  # Server and services up front, detached, so that no test pays for them or inherits their pipes.
  wineserver -p </dev/null >/dev/null 2>&1 &
  wine wineboot </dev/null >/dev/null 2>&1
}

wine_session_end() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null || true
  if [ -n "${WINE_SESSION_XVFB:-}" ]; then
    kill "$WINE_SESSION_XVFB" 2>/dev/null || true
    wait "$WINE_SESSION_XVFB" 2>/dev/null || true
    unset WINE_SESSION_XVFB
  fi
}
