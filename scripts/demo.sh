#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts the device simulator on 127.0.0.1:10000 and opens the window on it,
# connected at once. The demo neither reads nor keeps the remembered settings.
set -euo pipefail
build=$1
"$build/tools/tolvane-devsim" --host 127.0.0.1 --port 10000 --answer band:0:100 --crlf \
  --p-drop 0.01 --p-delay 0.02 --p-outband 0.02 --p-garbage 0.01 --quiet &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
echo "Device simulator on 127.0.0.1:10000; the window connects to it."
"$build/tolvane" --no-remember --host 127.0.0.1 --port 10000 --connect
