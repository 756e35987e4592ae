#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every C and C++ file as .clang-format lays it out: the files it would
# change, and how. clang-format -i FILE mends one.
#   format.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
command -v clang-format >/dev/null || { echo "clang-format is not installed (scripts/deps.sh installs it)"; exit 1; }
failed=0
while IFS= read -r f; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "$f: not as .clang-format lays it out (clang-format -i $f)"
    failed=1
  fi
done < <(git ls-files -- '*.h' '*.cpp' '*.c')
[ $failed = 0 ] && echo "format: every file as .clang-format lays it out"
exit $failed
