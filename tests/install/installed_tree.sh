# SPDX-License-Identifier: Apache-2.0
# What an installed Tolvane holds, and the checks of one installed tree: a
# prefix that `cmake --install` filled, an unpacked package's usr/, or /usr
# itself after dpkg installed the package. Sourced by check_install.sh and
# check_package.sh.
#
# A new program, manual page or file is checked once it is named here (and
# installed by the build); a program in bin/ that no list names fails the check.

# Programs that answer --help with exit status 0 and some text.
help_programs=(tolvane-devsim tolvane-report tolvane-probe)
# Windowed programs: started offscreen, each must keep running until ended.
window_programs=(tolvane)
# Manual pages under share/man, compressed.
man_pages=(man1/tolvane.1.gz man1/tolvane-devsim.1.gz man1/tolvane-report.1.gz man1/tolvane-probe.1.gz)
# Other files, relative to the prefix; $1 is the application's desktop id.
other_files() {
  printf '%s\n' \
    "share/applications/$1.desktop" \
    share/icons/hicolor/scalable/apps/tolvane.svg \
    "share/metainfo/$1.metainfo.xml" \
    share/doc/tolvane/changelog.gz \
    share/doc/tolvane/copyright \
    share/doc/tolvane-probe/changelog.gz \
    share/doc/tolvane-probe/copyright \
    share/doc/tolvane-probe/examples/probe.toml
}
# The two Debian packages and what each holds of the above: tolvane the
# window, tolvane-probe everything that runs without a display.
packages=(tolvane tolvane-probe)
package_programs() {
  case $1 in
    tolvane) echo tolvane ;;
    tolvane-probe) echo tolvane-devsim tolvane-probe tolvane-report ;;
  esac
}
package_man_pages() {
  case $1 in
    tolvane) echo man1/tolvane.1.gz ;;
    tolvane-probe) echo man1/tolvane-devsim.1.gz man1/tolvane-probe.1.gz man1/tolvane-report.1.gz ;;
  esac
}
# The probe's service: its unit's name, and where the package puts the program
# and the configuration the unit names (relative to /). An install into a
# prefix puts the unit and the configuration under the prefix instead:
# PREFIX/lib/systemd/system and PREFIX/etc/tolvane.
service_unit=tolvane-probe.service
service_program=usr/bin/tolvane-probe
service_config=etc/tolvane/probe.toml

fail() { echo "$check_name: $*" >&2; exit 1; }

# check_program_names NAME...: the programs a tree holds are the ones listed.
check_program_names() {
  local name known
  for name in "$@"; do
    for known in "${help_programs[@]}" "${window_programs[@]}"; do
      [ "$name" = "$known" ] && continue 2
    done
    fail "bin/$name is installed but not checked: name it in tests/install/installed_tree.sh"
  done
}

# check_tree PREFIX APP_ID SCRATCH_DIR: the files in place and valid, and
# every program running from PREFIX/bin.
check_tree() {
  local prefix=$1 app_id=$2 scratch=$3 f program rc out
  for program in "${help_programs[@]}" "${window_programs[@]}"; do
    [ -f "$prefix/bin/$program" ] || fail "missing bin/$program"
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
  done
  for f in "${man_pages[@]}"; do
    [ -f "$prefix/share/man/$f" ] || fail "missing share/man/$f"
    gzip -t "$prefix/share/man/$f" || fail "share/man/$f is not a valid gzip file"
  done
  while read -r f; do
    [ -f "$prefix/$f" ] || fail "missing $f"
  done < <(other_files "$app_id")
  gzip -t "$prefix/share/doc/tolvane/changelog.gz" || fail "the change log is not a valid gzip file"
  gzip -t "$prefix/share/doc/tolvane-probe/changelog.gz" || fail "the probe's change log is not a valid gzip file"

  # Hints count too: an entry with two main categories, for one, shows in the menu twice.
  local entry="$prefix/share/applications/$app_id.desktop"
  local metainfo="$prefix/share/metainfo/$app_id.metainfo.xml"
  out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] || fail "the menu entry is not clean: $out"
  appstreamcli validate --no-net "$metainfo" >/dev/null ||
    { appstreamcli validate --no-net "$metainfo"; fail "metainfo not valid"; }
  grep -q '^Icon=tolvane$' "$entry" || fail "the entry names another icon"
  grep -q '^Exec=tolvane$' "$entry" || fail "the entry runs another program"
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    fail "the metainfo names another entry"
  grep -q "<screenshot" "$metainfo" || fail "the metainfo has no screenshot"

  for program in "${help_programs[@]}"; do
    out=$("$prefix/bin/$program" --help 2>&1) || fail "bin/$program --help failed: $out"
    [ -n "$out" ] || fail "bin/$program --help printed nothing"
  done
  # The Round trips window's module lies where the window looks for it,
  # relative to its folder, and every library it needs is found.
  local module
  module=$(grep -aoE '[A-Za-z0-9_./-]*/libtolvane_roundtrips\.so' "$prefix/bin/tolvane" | head -n1) || true
  [ -n "$module" ] || fail "bin/tolvane names no Round trips module"
  [ -f "$prefix/bin/$module" ] || fail "bin/tolvane looks for its Round trips module at bin/$module, which is missing"
  out=$(ldd "$prefix/bin/$module" 2>&1) || fail "ldd fails on the Round trips module: $out"
  ! grep -q 'not found' <<<"$out" || fail "the Round trips module needs what is not found: $(grep 'not found' <<<"$out")"
  [ ! -x "$prefix/bin/$module" ] || fail "the Round trips module is executable"
  # A windowed program starts from where it was put and keeps running until ended.
  mkdir -p "$scratch/runtime"
  chmod 700 "$scratch/runtime"
  for program in "${window_programs[@]}"; do
    set +e
    QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/runtime" \
      timeout -s TERM 2 "$prefix/bin/$program" >"$scratch/$program.log" 2>&1
    rc=$?
    set -e
    [ "$rc" -eq 124 ] || { cat "$scratch/$program.log" >&2; fail "bin/$program ended by itself (exit $rc)"; }
  done
}

# check_service UNIT CONFIG PROGRAM MAN_DIR SCRATCH_DIR [RUNS READS]: the unit
# runs the probe on its configuration where the install put them (RUNS and
# READS, the packaged /usr/bin/tolvane-probe and /etc/tolvane/probe.toml
# unless given), the probe at PROGRAM accepts CONFIG, and systemd finds
# nothing wrong in the unit (its program read at PROGRAM, its manual page
# under MAN_DIR).
check_service() {
  local unit=$1 config=$2 program=$3 mandir=$4 scratch=$5 exec out
  local runs=${6:-/$service_program} reads=${7:-/$service_config}
  [ -f "$unit" ] || fail "missing the unit ${unit##*/}"
  [ -f "$config" ] || fail "missing the configuration ${config##*/}"
  exec=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$exec" = "$runs --config $reads" ] ||
    fail "the unit runs '$exec', not $runs with $reads"
  out=$("$program" --validate --config "$config" 2>&1) || fail "the probe rejects its configuration: $out"
  # A configuration error (exit status 2) is not restarted in a loop.
  grep -qx 'RestartPreventExitStatus=2' "$unit" || fail "the unit restarts the probe on a configuration error"
  # A reload validates the file first, then sends SIGHUP: a broken file
  # fails the reload and leaves the probe as it runs.
  local reloads
  reloads=$(sed -n 's/^ExecReload=//p' "$unit")
  [ "$reloads" = "$runs --validate --config $reads
/bin/kill -HUP \$MAINPID" ] || fail "the unit's reload is not: validate the file, then SIGHUP: $reloads"
  mkdir -p "$scratch/broken"
  printf '[[link]]\nport = 1\n' >"$scratch/broken/probe.toml"
  ! "$program" --validate --config "$scratch/broken/probe.toml" >/dev/null 2>&1 ||
    fail "the reload's validation accepts a broken file"
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$scratch/unit"
    sed "s|^\(Exec[A-Za-z]*\)=$runs |\1=$program |" "$unit" >"$scratch/unit/$service_unit"
    out=$(MANPATH="$mandir" systemd-analyze verify "$scratch/unit/$service_unit" 2>&1) && [ -z "$out" ] ||
      fail "systemd-analyze verify finds fault with the unit: $out"
  else
    echo "$check_name: no systemd-analyze here: the unit is not verified"
  fi
}
