#!/usr/bin/env bash
# Builds the Debian package into a folder of its own in the build tree and
# checks it without installing it: its control data, its dependencies against
# the libraries its programs load, its files unpacked there, its programs run
# from there, and lintian's verdict (no errors).
#
# With --install (root only; `make check-package`) it then installs the
# package with dpkg, checks it in place, purges it and checks that nothing of
# it is left. The tests never do that: it changes the machine's package database.
#   check_package.sh [--install] BUILD_DIR [APP_ID]
set -euo pipefail
install=no
if [ "${1:-}" = "--install" ]; then
  install=yes
  shift
fi
build=$(cd "$1" && pwd)
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
app_id=${2:-$(cache_value TOLVANE_APP_ID)}
check_name="package check"
source "$(dirname "$0")/installed_tree.sh"

for tool in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || { echo "package check: skipped: no $tool here"; exit 77; }
done
command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps.sh installs it)"
is_installed() { dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q "install ok installed"; }
if [ $install = yes ]; then
  [ "$(id -u)" -eq 0 ] || fail "installing the package needs root"
  ! is_installed || fail "a tolvane package is installed already: remove it first"
fi

work=$(mktemp -d "$build/package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}

# The control data.
field() { dpkg-deb -f "$deb" "$1"; }
arch=$(dpkg --print-architecture)
version=$(field Version)
[ "$(field Package)" = tolvane ] || fail "the package is named $(field Package)"
[ "$version" = "$(cache_value CMAKE_PROJECT_VERSION)" ] || fail "version $version is not the build's"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture), not $arch"
[ "$(basename "$deb")" = "tolvane_${version}_${arch}.deb" ] || fail "the file is named $(basename "$deb")"

root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/DEBIAN"
(cd "$root" && md5sum --quiet -c "$work/DEBIAN/md5sums") || fail "the files differ from the package's checksums"
outside=$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "the package puts files outside /usr: ${outside//$root/}"

zcat "$root/usr/share/doc/tolvane/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version) || fail "the change log does not parse"
[ "$changelog_version" = "$version" ] ||
  fail "the change log's latest entry is $changelog_version, the package $version: add an entry to packaging/changelog"

# Every library a program loads directly comes from a package that Depends names.
depends=$(field Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for program in $(ls "$root/usr/bin"); do
  libraries=$(ldd "$root/usr/bin/$program")
  for soname in $(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    path=$(awk -v s="$soname" '$1 == s && $2 == "=>" { print $3 }' <<<"$libraries")
    [ -n "$path" ] && [ "$path" != "not" ] || fail "bin/$program needs $soname, which is not found"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
      fail "no package holds $path, which bin/$program loads"
    owner=$(head -n1 <<<"$owner")
    owner=${owner%%:*}
    grep -qxF "$owner" <<<"$depends_names" || fail "Depends lacks $owner, which holds $soname: $depends"
  done
done

check_program_names $(ls "$root/usr/bin")
check_tree "$root/usr" "$app_id" "$work/scratch"

# Errors fail; so do lintian's notes that a program is not stripped of the
# compiler's identification, or, in a hardened build, lacks a hardening
# feature. Other warnings and notes stay in the log.
if ! TMPDIR="$work" lintian --fail-on error --display-info "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian finds errors"
fi
grep -E '^[EWIP]: ' "$work/lintian.log" || true
unwanted='binary-has-unneeded-section'
[ "$(cache_value TOLVANE_HARDENING)" = ON ] && unwanted+='|hardening-'
! grep -E "^[EWIP]: tolvane: ($unwanted)" "$work/lintian.log" >/dev/null ||
  fail "lintian finds the programs unstripped or unhardened"

if [ $install = yes ]; then
  trap 'dpkg --purge tolvane >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  is_installed || fail "not installed"
  listed=$(dpkg -L tolvane)
  check_program_names $(sed -n 's|^/usr/bin/||p' <<<"$listed")
  check_tree /usr "$app_id" "$work/scratch-installed"
  files=$(while read -r path; do [ -d "$path" ] || echo "$path"; done <<<"$listed")
  dpkg --purge tolvane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
  trap 'rm -rf "$work"' EXIT
  ! is_installed || fail "still installed"
  while read -r path; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path left behind"
  done <<<"$files"
  echo "package check: installed, checked and purged"
fi
echo "package check: passed"
