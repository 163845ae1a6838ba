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
mkdir -p "$(dirname "$WINEPREFIX")"
exec /usr/lib/wine/wine64 "$@"
