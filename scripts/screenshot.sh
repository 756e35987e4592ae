#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders a window under a private Xvfb display into a PNG file:
#   screenshot.sh TOOL OUT.png [--round-trips]
set -euo pipefail
tool=$1
out=$2
args=("$out")
if [ "${3:-}" = "--round-trips" ]; then args=(--round-trips "$out"); fi
if [ -n "${DISPLAY:-}" ] && [ -z "${TOLVANE_FORCE_XVFB:-}" ]; then
  exec "$tool" "${args[@]}"
fi
exec xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" "$tool" "${args[@]}"
