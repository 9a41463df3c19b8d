#!/usr/bin/env bash
# Runs the media source's Windows test program under Wine with its own prefix, a wineserver
# started for this run (output to /dev/null: a server holding our pipes makes the run hang)
# and a time limit. Usage: camera/mf/tests/run-under-wine.sh [build folder] [gtest arguments]
set -euo pipefail
cd "$(dirname "$0")/../../.."
BUILD=${1:-build/windows}
shift || true
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$PWD/$BUILD/wine-prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p >/dev/null 2>&1 </dev/null &
trap '"$WINESERVER" -k >/dev/null 2>&1 </dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 "$WINE" wineboot -i >/dev/null 2>&1 </dev/null || true
fi
cd "$BUILD/camera/mf"
timeout --kill-after=10 300 "$WINE" ./camera_mf_tests.exe "$@" </dev/null
