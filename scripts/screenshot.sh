#!/usr/bin/env bash
# Renders the window under a private Xvfb display into a PNG file.
set -euo pipefail
tool=$1
out=$2
if [ -n "${DISPLAY:-}" ] && [ -z "${TOLVANE_FORCE_XVFB:-}" ]; then
  exec "$tool" "$out"
fi
exec xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" "$tool" "$out"
