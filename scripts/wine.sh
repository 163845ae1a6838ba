#!/usr/bin/env bash
# Runs a Windows program under Wine, the way the build and the tests do: in
# the project's own 64-bit Wine prefix (made on first use, about ten seconds),
# without Wine's own messages and, unless a display is asked for with
# LARKSPUR_WINE_DISPLAY, without a display.
#
#   scripts/wine.sh program.exe [arguments...]
#
# WINEPREFIX may name another prefix.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-${LARKSPUR_CACHE:-$HOME/.cache/larkspur}/wine}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export DISPLAY=${LARKSPUR_WINE_DISPLAY:-}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
mkdir -p "$WINEPREFIX"

# Wine's server and the system programs it starts (services, devices, the
# desktop) outlive the program whose start brought them up, and keep that
# program's standard streams open: whoever waits for its output to end (CTest,
# Ninja, a test reading a pipe) would wait for them too. So they are started
# here first, with none of our streams, and stay for a while after the last
# program so that a series of runs finds them up (a run then takes tens of
# milliseconds). The lock makes one caller start them while the others wait;
# nothing started may inherit it.
exec 9>"$WINEPREFIX.lock"
flock 9
if "$wineserver" -p20 </dev/null >/dev/null 2>&1 9>&-; then
  "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
fi
exec 9>&-
exec "$wine" "$@"
