#!/usr/bin/env bash
# Runs the camera's Windows tests under Wine in a prefix of their own: the in-process filter
# tests, then regsvr32 registration, a class app's graph, and unregistration.
# usage: wine_graph_test.sh <folder with QVCamDShow.dll and the test programs>
set -euo pipefail
bin=$(cd "$1" && pwd)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

export WINEPREFIX="$bin/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
log="$bin/dshow-wine.log"
: >"$log"
export QVCAM_LOG_FILE="Z:${log//\//\\}"

# One wineserver for the whole run; its output would otherwise hold our pipes open.
"$wineserver" -p >/dev/null 2>&1 </dev/null
cleanup() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

step() { echo "== $*"; }
out="$bin/dshow-wine-step.txt"
# Wine's helper processes inherit the output handles and outlive the program, so output goes to
# a file, never to a pipe that the caller waits on.
run() {  # seconds, program, arguments...
  local limit=$1 status=0
  shift
  timeout -k 5 "$limit" "$wine" "$@" </dev/null >"$out" 2>&1 || status=$?
  cat "$out"
  if [ $status != 0 ]; then
    echo "failed ($status): $*"
    return $status
  fi
}

step "prefix"
run 180 wineboot -i >/dev/null

step "filter tests"
run 120 "$bin/dshow_tests.exe"

dll="Z:${bin//\//\\}\\QVCamDShow.dll"
step "regsvr32"
run 60 regsvr32 /s "$dll"

step "a class app with the camera registered"
run 300 "$bin/dshow_graph_client.exe" --gtest_filter='Registered.*:Graph.*'

step "regsvr32 /u"
run 60 regsvr32 /s /u "$dll"

step "after unregistration"
run 120 "$bin/dshow_graph_client.exe" --gtest_filter='Unregistered.*:Registration.*'
