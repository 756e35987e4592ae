#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# startup_libraries.sh PROGRAM...: none of the libraries below is loaded when
# a program starts; each is loaded when the program first needs it, so that
# a window that does not need it starts without its cost.
set -u
# library (as ldd names it)   | loaded when
lazy=(
  "libmicrohttpd.so           | a metrics server starts"
  "libQt6Charts.so            | the Round trips window is first opened"
  "libQt6OpenGLWidgets.so     | the Round trips window is first opened"
)
failed=0
for program in "$@"; do
  loaded=$(ldd "$program") || { echo "$program: ldd failed"; exit 1; }
  for row in "${lazy[@]}"; do
    library=${row%%|*}
    library=${library// /}
    when=${row#*|}
    if grep -q "^[[:space:]]*${library//./\\.}" <<<"$loaded"; then
      echo "$program loads $library at start, not when${when% }"
      failed=1
    fi
  done
done
[ $failed = 0 ] && echo "startup_libraries: no program loads at start what it loads when needed"
exit $failed
