#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the two Debian packages (tolvane, the window; tolvane-probe, what runs
# without a display) into a folder of their own in the build tree and checks
# them without installing them: their control data, their dependencies against
# the libraries their programs load, at start or when first needed (no
# graphical library for tolvane-probe),
# what each holds, unpacked there (the probe's unit and its configuration, a
# conffile, the only files outside /usr), the probe's maintainer scripts run
# against stand-ins for systemd's helpers, the programs run from there, the
# unit's options, and lintian's verdict (no errors).
#
# With --install (root only; `make check-package`) it then installs both
# packages with dpkg, checks them in place and that the service is neither
# enabled nor started, purges them and checks that nothing of them is left.
# The tests never do that: it changes the machine's package database.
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
is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if [ $install = yes ]; then
  [ "$(id -u)" -eq 0 ] || fail "installing the packages needs root"
  for package in "${packages[@]}"; do
    ! is_installed "$package" || fail "the package $package is installed already: remove it first"
  done
fi

work=$(mktemp -d "$build/package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
version=$(cache_value CMAKE_PROJECT_VERSION)
made=$(cd "$work/out" && ls *.deb | sort | tr '\n' ' ')
expected=$(for package in "${packages[@]}"; do echo "${package}_${version}_${arch}.deb"; done | sort | tr '\n' ' ')
[ "$made" = "$expected" ] || fail "cpack made $made, not $expected"

unit_dir=$(cache_value TOLVANE_SYSTEMD_UNIT_DIR)
unit_dir=${unit_dir#/}
# Both packages unpacked together, as both installed.
root="$work/root"
debs=()

# check_depends DEB ROOT: every library a program or module of the package
# loads directly comes from a package that Depends names. A program that calls into
# the dynamic loader itself names it too; ldd shows the loader by the path the
# program asks for it (its interpreter), with no "=>", and it is taken at that
# path alone.
check_depends() {
  local deb=$1 root=$2 depends depends_names program libraries interpreter soname path owner
  depends=$(dpkg-deb -f "$deb" Depends)
  depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
  for program in $(cd "$root/usr" && ls -d bin/* $(find lib -path '*/tolvane/modules/*.so' 2>/dev/null)); do
    libraries=$(ldd "$root/usr/$program")
    interpreter=$(readelf -l "$root/usr/$program" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
    for soname in $(readelf -d "$root/usr/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      path=$(awk -v s="$soname" '$1 == s && $2 == "=>" { print $3 }' <<<"$libraries")
      if [ -z "$path" ] && [ -n "$interpreter" ] && [ "${interpreter##*/}" = "$soname" ] &&
         awk -v i="$interpreter" '$1 == i && $2 ~ /^\(0x/ { found = 1 } END { exit !found }' <<<"$libraries"; then
        path=$interpreter
      fi
      [ -n "$path" ] && [ "$path" != "not" ] || fail "$program needs $soname, which is not found"
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
        fail "no package holds $path, which $program loads"
      owner=$(head -n1 <<<"$owner")
      owner=${owner%%:*}
      grep -qxF "$owner" <<<"$depends_names" || fail "$(basename "$deb"): Depends lacks $owner, which holds $soname: $depends"
    done
    # A library the program loads itself when it first needs it: its name is
    # in the program, and its package in Depends all the same.
    for soname in $(cache_value TOLVANE_MICROHTTPD_SONAME); do
      grep -qaF "$soname" "$root/usr/$program" || continue
      # awk reads to the end: a reader that left early would end ldconfig with
      # SIGPIPE, which pipefail takes for a failure.
      path=$(ldconfig -p | awk -v s="$soname" '$1 == s && !found { print $NF; found = 1 }')
      [ -n "$path" ] || fail "$program loads $soname, which is not found"
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
        fail "no package holds $path, which $program loads"
      owner=$(head -n1 <<<"$owner")
      owner=${owner%%:*}
      grep -qxF "$owner" <<<"$depends_names" ||
        fail "$(basename "$deb"): Depends lacks $owner, which holds $soname (loaded when needed): $depends"
    done
  done
}

# check_maintainer_scripts CONTROL_DIR SANDBOX: the probe's scripts, in the
# usual form, each run as dpkg runs it against stand-ins for systemd's helpers
# (which log what they are asked and report nothing enabled), with the
# folders they touch moved into SANDBOX. Installing neither enables nor starts
# the service; an upgrade restarts a running one; a removal stops it; a purge
# removes the state folder; without systemd running they do nothing to it.
check_maintainer_scripts() {
  local control=$1 sandbox=$2 script tool calls
  mkdir -p "$sandbox/bin"
  for script in preinst config; do
    [ ! -e "$control/$script" ] || fail "tolvane-probe has a $script script"
  done
  for script in postinst prerm postrm; do
    [ -f "$control/$script" ] || fail "tolvane-probe has no $script script"
    [ -x "$control/$script" ] || fail "the $script script is not executable"
    [ "$(head -n1 "$control/$script")" = "#!/bin/sh" ] || fail "the $script script is not a /bin/sh script"
    grep -qx 'set -e' "$control/$script" || fail "the $script script does not stop at an error (set -e)"
    sh -n "$control/$script" || fail "the $script script is not valid sh"
    sed -e "s|/run/systemd/system|$sandbox/run/systemd/system|g" -e "s|/var/lib/|$sandbox/var/lib/|g" \
      -e "s|/usr/bin/deb-systemd-helper|$sandbox/bin/deb-systemd-helper|g" "$control/$script" >"$sandbox/$script"
  done
  for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    cat >"$sandbox/bin/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$sandbox/calls"
case "\$1 \${2:-}" in
  "debian-installed "*|"was-enabled "*|"--quiet was-enabled") exit 1 ;;
esac
exit 0
EOF
    chmod +x "$sandbox/bin/$tool"
  done
  run() {
    : >"$sandbox/calls"
    PATH="$sandbox/bin:$PATH" sh "$sandbox/$1" "${@:2}" || fail "the $* script failed"
    calls=$(cat "$sandbox/calls")
  }
  mkdir -p "$sandbox/run/systemd/system" "$sandbox/var/lib/private/tolvane"
  ln -s private/tolvane "$sandbox/var/lib/tolvane"
  touch "$sandbox/var/lib/private/tolvane/probe.tolvane"

  run postinst configure
  ! grep -E 'deb-systemd-invoke|deb-systemd-helper enable|systemctl .*(start|enable)' <<<"$calls" ||
    fail "installing enables or starts the service: $calls"
  run postinst configure 1.0.0
  grep -qx "deb-systemd-invoke try-restart tolvane-probe.service" <<<"$calls" ||
    fail "an upgrade does not restart a running service: $calls"
  ! grep -E 'enable|invoke (start|restart) ' <<<"$calls" || fail "an upgrade enables or starts the service: $calls"
  run prerm upgrade "$version"
  ! grep -E 'deb-systemd-invoke' <<<"$calls" || fail "an upgrade stops the service before the new one is in: $calls"
  run prerm remove
  grep -qx "deb-systemd-invoke stop tolvane-probe.service" <<<"$calls" || fail "a removal does not stop the service: $calls"
  run postrm remove
  [ -f "$sandbox/var/lib/private/tolvane/probe.tolvane" ] || fail "a removal (not a purge) removes the state folder"
  run postrm purge
  grep -qx "deb-systemd-helper purge tolvane-probe.service" <<<"$calls" || fail "a purge leaves the unit's state: $calls"
  [ ! -e "$sandbox/var/lib/tolvane" ] && [ ! -L "$sandbox/var/lib/tolvane" ] &&
    [ ! -e "$sandbox/var/lib/private/tolvane" ] || fail "a purge leaves the state folder"
  # Without systemd running (a container, a chroot) nothing is started or stopped.
  rm -r "$sandbox/run"
  for args in "postinst configure 1.0.0" "prerm remove" "postrm remove"; do
    run $args
    ! grep -E 'deb-systemd-invoke|systemctl' <<<"$calls" || fail "$args, without systemd: $calls"
  done
}

for package in "${packages[@]}"; do
  deb="$work/out/${package}_${version}_${arch}.deb"
  debs+=("$deb")
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "$(basename "$deb") is the package $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$package: version $(field Version) is not the build's"
  [ "$(field Architecture)" = "$arch" ] || fail "$package: architecture $(field Architecture), not $arch"

  own="$work/$package"
  mkdir -p "$own"
  dpkg-deb -x "$deb" "$own/root"
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -e "$deb" "$own/DEBIAN"
  (cd "$own/root" && md5sum --quiet -c "$own/DEBIAN/md5sums") || fail "$package: the files differ from its checksums"

  # Its programs and manual pages, and its own documents folder.
  held=$(ls "$own/root/usr/bin" | tr '\n' ' ')
  [ "$held" = "$(package_programs "$package" | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
    fail "$package holds the programs $held, not $(package_programs "$package")"
  held=$(cd "$own/root/usr/share/man" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
  [ "$held" = "$(package_man_pages "$package" | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
    fail "$package holds the manual pages $held, not $(package_man_pages "$package")"
  [ -f "$own/root/usr/share/doc/$package/copyright" ] || fail "$package has no copyright file"
  zcat "$own/root/usr/share/doc/$package/changelog.gz" >"$own/changelog"
  changelog_version=$(dpkg-parsechangelog -l "$own/changelog" -S Version) || fail "$package: the change log does not parse"
  [ "$changelog_version" = "$version" ] ||
    fail "$package: the change log's latest entry is $changelog_version, the package $version: add an entry to CHANGELOG.md"
  check_depends "$deb" "$own/root"

  outside=$(cd "$own/root" && find . ! -type d ! -path './usr/*' | sed 's|^\./||' | sort)
  case $package in
    tolvane)
      # The window: everything under /usr, no configuration, no scripts.
      [ -z "$outside" ] || fail "outside /usr tolvane holds $(echo $outside)"
      for script in preinst postinst prerm postrm config conffiles; do
        [ ! -e "$own/DEBIAN/$script" ] || fail "tolvane has a $script"
      done
      [ "$(field Recommends)" = tolvane-probe ] || fail "tolvane recommends '$(field Recommends)', not tolvane-probe"
      ;;
    tolvane-probe)
      # No graphical library: a headless host installs no toolkit of windows.
      ! grep -E '(^|, )libqt6(widgets|gui|charts|opengl)' <<<"$(field Depends)" ||
        fail "tolvane-probe depends on a graphical library: $(field Depends)"
      # Outside /usr only the unit, where systemd reads units, and the
      # configuration the unit names, marked as the administrator's (a conffile).
      expected_outside=$(printf '%s\n' "$service_config" "$unit_dir/$service_unit" | sort)
      [ "$outside" = "$expected_outside" ] ||
        fail "outside /usr tolvane-probe holds $(echo $outside), not $(echo $expected_outside)"
      [ -f "$own/DEBIAN/conffiles" ] || fail "tolvane-probe has no conffiles"
      conffiles=$(sort "$own/DEBIAN/conffiles")
      etc_files=$(cd "$own/root" && find etc ! -type d | sed 's|^|/|' | sort)
      [ "$conffiles" = "$etc_files" ] || fail "the conffiles are $(echo $conffiles), the files in /etc $(echo $etc_files)"
      check_maintainer_scripts "$own/DEBIAN" "$work/scripts"
      ;;
  esac
done

check_program_names $(ls "$root/usr/bin")
check_tree "$root/usr" "$app_id" "$work/scratch"
check_service "$root/$unit_dir/$service_unit" "$root/$service_config" "$root/$service_program" \
  "$root/usr/share/man" "$work/scratch"

# Errors fail; so do lintian's notes that a program is not stripped of the
# compiler's identification, or, in a hardened build, lacks a hardening
# feature. Other warnings and notes stay in the log.
if ! TMPDIR="$work" lintian --fail-on error --display-info "${debs[@]}" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian finds errors"
fi
grep -E '^[EWIP]: ' "$work/lintian.log" || true
unwanted='binary-has-unneeded-section'
[ "$(cache_value TOLVANE_HARDENING)" = ON ] && unwanted+='|hardening-'
! grep -E "^[EWIP]: tolvane(-probe)?: ($unwanted)" "$work/lintian.log" >/dev/null ||
  fail "lintian finds the programs unstripped or unhardened"

if [ $install = yes ]; then
  trap 'dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  listed=
  for package in "${packages[@]}"; do
    is_installed "$package" || fail "$package is not installed"
    listed+=$(dpkg -L "$package")$'\n'
  done
  listed=$(sed '/^$/d' <<<"$listed")
  check_program_names $(sed -n 's|^/usr/bin/||p' <<<"$listed")
  check_tree /usr "$app_id" "$work/scratch-installed"
  check_service "/$unit_dir/$service_unit" "/$service_config" "/$service_program" /usr/share/man \
    "$work/scratch-installed"
  dpkg-query -W -f='${Conffiles}\n' tolvane-probe | grep -q "^ /$service_config " ||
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
  # What the service would have left in its state folder goes with the purge.
  state_made=no
  if [ ! -e /var/lib/tolvane ]; then
    mkdir -p /var/lib/tolvane
    touch /var/lib/tolvane/probe.tolvane
    state_made=yes
  fi
  files=$(while read -r path; do [ -d "$path" ] || echo "$path"; done <<<"$listed")
  folders=$(while read -r path; do [ ! -d "$path" ] || echo "$path"; done <<<"$listed")
  dpkg --purge "${packages[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
  trap 'rm -rf "$work"' EXIT
  for package in "${packages[@]}"; do
    ! is_installed "$package" || fail "$package is still installed"
  done
  while read -r path; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path left behind"
  done <<<"$files"
  [ $state_made = no ] || [ ! -e /var/lib/tolvane ] || fail "the purge leaves /var/lib/tolvane"
  # A folder that no other package holds goes with the package (/etc/tolvane,
  # /usr/share/doc/tolvane).
  while read -r path; do
    [ ! -d "$path" ] || dpkg -S "$path" >/dev/null 2>&1 || fail "the folder $path is left behind"
  done <<<"$folders"
  echo "package check: installed, checked and purged"
fi
echo "package check: passed"
