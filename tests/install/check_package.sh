#!/usr/bin/env bash
# Builds the Debian package into a folder of its own in the build tree and
# checks it without installing it: its control data, its dependencies against
# the libraries its programs load, its files unpacked there (the probe's unit
# and its configuration, a conffile, the only ones outside /usr), its programs
# run from there, and lintian's verdict (no errors).
#
# With --install (root only; `make check-package`) it then installs the
# package with dpkg, checks it in place and that the service is neither enabled
# nor started, purges it and checks that nothing of it is left. The tests never do that: it changes the machine's package database.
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
# Outside /usr only the probe's unit, where systemd reads units, and the
# configuration the unit names, marked as the administrator's (a conffile).
unit_dir=$(cache_value TOLVANE_SYSTEMD_UNIT_DIR)
unit_dir=${unit_dir#/}
expected_outside=$(printf '%s\n' "$service_config" "$unit_dir/$service_unit" | sort)
outside=$(cd "$root" && find . ! -type d ! -path './usr/*' | sed 's|^\./||' | sort)
[ "$outside" = "$expected_outside" ] ||
  fail "outside /usr the package holds $(echo $outside), not $(echo $expected_outside)"
[ -f "$work/DEBIAN/conffiles" ] || fail "the package has no conffiles"
conffiles=$(sort "$work/DEBIAN/conffiles")
etc_files=$(cd "$root" && find etc ! -type d | sed 's|^|/|' | sort)
[ "$conffiles" = "$etc_files" ] || fail "the conffiles are $(echo $conffiles), the files in /etc $(echo $etc_files)"
# No maintainer scripts: installing the package runs nothing, so it neither
# enables nor starts the service.
for script in preinst postinst prerm postrm config; do
  [ ! -e "$work/DEBIAN/$script" ] || fail "the package has a $script script"
done

zcat "$root/usr/share/doc/tolvane/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version) || fail "the change log does not parse"
[ "$changelog_version" = "$version" ] ||
  fail "the change log's latest entry is $changelog_version, the package $version: add an entry to packaging/changelog"

# Every library a program loads directly comes from a package that Depends names.
# A program that calls into the dynamic loader itself names it too; ldd shows
# the loader by the path the program asks for it (its interpreter), with no
# "=>", and it is taken at that path alone.
depends=$(field Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for program in $(ls "$root/usr/bin"); do
  libraries=$(ldd "$root/usr/bin/$program")
  interpreter=$(readelf -l "$root/usr/bin/$program" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
  for soname in $(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    path=$(awk -v s="$soname" '$1 == s && $2 == "=>" { print $3 }' <<<"$libraries")
    if [ -z "$path" ] && [ -n "$interpreter" ] && [ "${interpreter##*/}" = "$soname" ] &&
       awk -v i="$interpreter" '$1 == i && $2 ~ /^\(0x/ { found = 1 } END { exit !found }' <<<"$libraries"; then
      path=$interpreter
    fi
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
check_service "$root/$unit_dir/$service_unit" "$root/$service_config" "$root/$service_program" \
  "$root/usr/share/man" "$work/scratch"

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
  check_service "/$unit_dir/$service_unit" "/$service_config" "/$service_program" /usr/share/man \
    "$work/scratch-installed"
  dpkg-query -W -f='${Conffiles}\n' tolvane | grep -q "^ /$service_config " ||
    fail "dpkg does not keep /$service_config as a conffile"
  # Installed, the service is neither enabled nor started.
  links=$(find /etc/systemd /run/systemd -name "$service_unit" 2>/dev/null || true)
  [ -z "$links" ] || fail "installing enabled the service: $links"
  if [ -d /run/systemd/system ]; then
    state=$(systemctl is-enabled "$service_unit" 2>&1 || true)
    [ "$state" = disabled ] || fail "installed, the service is $state, not disabled"
    state=$(systemctl is-active "$service_unit" 2>&1 || true)
    [ "$state" = inactive ] || fail "installed, the service is $state, not inactive"
  fi
  ! pgrep -f "^/$service_program( |\$)" >/dev/null || fail "installing started /$service_program"
  files=$(while read -r path; do [ -d "$path" ] || echo "$path"; done <<<"$listed")
  folders=$(while read -r path; do [ ! -d "$path" ] || echo "$path"; done <<<"$listed")
  dpkg --purge tolvane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
  trap 'rm -rf "$work"' EXIT
  ! is_installed || fail "still installed"
  while read -r path; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path left behind"
  done <<<"$files"
  # A folder that no other package holds goes with the package (/etc/tolvane,
  # /usr/share/doc/tolvane).
  while read -r path; do
    [ ! -d "$path" ] || dpkg -S "$path" >/dev/null 2>&1 || fail "the folder $path is left behind"
  done <<<"$folders"
  echo "package check: installed, checked and purged"
fi
echo "package check: passed"
