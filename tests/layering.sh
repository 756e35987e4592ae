#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The rooms and what each may include: every folder is one library, and a
# file may include only its own room's headers and those of the rooms below
# it. The logic includes no toolkit header, and the probe links no widgets.
#   layering.sh SOURCE_DIR [PROBE_PROGRAM]
set -uo pipefail
src=$1
probe=${2:-}
cd "$src" || exit 1

declare -A may=(
  [base]=""
  [platform]="base"
  [lines]="base platform"
  [platform/headless]="base platform lines"
  [platform/sim]="base platform lines platform/headless"
  [platform/qt]="base platform lines"
  [platform/widgets]="base platform lines platform/qt"
  [core]="base platform lines"
  [record]="base platform lines core"
  [metrics]="base platform lines core"
  [events]="base platform lines core"
  [watch]="base platform lines core record metrics events platform/qt platform/headless"
  [roundtrips]="base platform lines core record platform/qt platform/widgets"
  [ui]="base platform lines core record metrics events watch platform/qt platform/widgets roundtrips"
  [check]="base platform lines core record metrics events watch platform/qt platform/headless"
  [probe]="base platform lines core record metrics events watch check platform/qt platform/headless"
  [report]="base platform lines core record"
)

room_of() {
  case $1 in
    platform/headless/*|platform/sim/*|platform/qt/*|platform/widgets/*) echo "${1%/*}" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

failed=0
while IFS= read -r file; do
  room=$(room_of "$file")
  [ -n "${may[$room]+set}" ] || continue
  allowed=" $room ${may[$room]} "
  while IFS= read -r inc; do
    target=$(room_of "$inc")
    [ -n "$target" ] || continue                       # Version.h, ui_*.h: generated
    [ -n "${may[$target]+set}" ] || continue
    if [[ $allowed != *" $target "* ]]; then
      echo "$file: includes $inc: $room may include only: ${may[$room]:-nothing}"
      failed=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  if [ "$room" = core ] && grep -qE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q' "$file"; then
    echo "$file: the logic includes a toolkit header"
    failed=1
  fi
done < <(git ls-files -- '*.h' '*.cpp' 2>/dev/null || find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||')

# Each room's CMakeLists.txt builds one library.
for room in "${!may[@]}"; do
  [ "$room" = platform ] && continue
  n=$(grep -c '^[[:space:]]*add_library(' "$room/CMakeLists.txt" 2>/dev/null || echo 0)
  if [ "$n" != 1 ]; then
    echo "$room/CMakeLists.txt: $n libraries, not one"
    failed=1
  fi
done

if [ -n "$probe" ] && ldd "$probe" | grep -qE 'libQt6(Widgets|Gui|Charts)'; then
  echo "$probe links a widget library:"; ldd "$probe" | grep -E 'libQt6'
  failed=1
fi

[ $failed = 0 ] && echo "layering: every include is within its room's bounds"
exit $failed
