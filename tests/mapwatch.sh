#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# mapwatch.sh MAPWATCH TOLVANE: the start-up benchmark's watcher, on an Xvfb
# of its own, gives the window's time and CPU to the map, and says at once
# why when the command ends without a window, instead of waiting out its
# time-out.
set -u
mapwatch=$1
tolvane=$2
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 0; }
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$work"' EXIT
exec 3<> <(:)
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 >/dev/null 2>&1 3>"$work/display" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -1 "$work/display")
export XDG_CONFIG_HOME=$work XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=xcb
failed=0

# A command that ends without a window: told at once, with its status.
start=$(date +%s%N)
out=$("$mapwatch" --timeout 20 sh -c 'exit 3')
took=$((($(date +%s%N) - start) / 1000000))
echo "ends first: $out in $took ms"
grep -q '"mapped_us":-1' <<<"$out" && grep -q 'ended first, status 3' <<<"$out" \
  || { echo "a command that ended first was not told as such"; failed=1; }
[ $took -lt 5000 ] || { echo "it took $took ms to tell a command that ended at once"; failed=1; }

# The window: its time and its CPU to the map.
out=$("$mapwatch" "$tolvane" --no-remember 2>/dev/null)
echo "window: $out"
grep -qE '"mapped_us":[1-9][0-9]*,"cpu_us":[1-9][0-9]*' <<<"$out" \
  || { echo "the window's map or its CPU was not given"; failed=1; }
exit $failed
