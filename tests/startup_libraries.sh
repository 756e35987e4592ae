#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# startup_libraries.sh PROGRAM...: none of the libraries below is loaded when
# a program starts; each is loaded when the program first needs it, so that
# a window that does not need it starts without its cost, and the programs
# never load the ones they do not use at all.
set -u
# library (as ldd names it)   | loaded when
lazy=(
  "libmicrohttpd.so           | a metrics server starts"
  "libQt6Charts.so            | the Round trips window is first opened"
  "libQt6OpenGLWidgets.so     | the Round trips window is first opened"
)
# library (as ldd names it)   | why no program needs it
never=(
  "libQt6Network.so           | the TCP client looks host names up with the system's resolver"
)
failed=0
for program in "$@"; do
  loaded=$(ldd "$program") || { echo "$program: ldd failed"; exit 1; }
  for row in "${never[@]}"; do
    library=${row%%|*}
    library=${library// /}
    if grep -q "^[[:space:]]*${library//./\\.}" <<<"$loaded"; then
      echo "$program loads $library, which it does not use:${row#*|}"
      failed=1
    fi
  done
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
[ $failed = 0 ] && echo "startup_libraries: no program loads at start what it loads when needed, nor what it never uses"
exit $failed
