#!/usr/bin/env bash
# Installs the build into a fresh prefix inside the build tree and checks what
# a desktop expects of it: the menu entry and the metainfo valid, the icon and
# the manual pages in place, and the program starting from where it was put.
#   check_install.sh BUILD_DIR APP_ID
set -euo pipefail
build=$1
app_id=$2
prefix=$(mktemp -d "$build/install-check.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install check: $*" >&2; exit 1; }
for f in bin/tolvane bin/tolvane-devsim bin/tolvane-probe \
         "share/applications/$app_id.desktop" \
         share/icons/hicolor/scalable/apps/tolvane.svg \
         "share/metainfo/$app_id.metainfo.xml" \
         share/man/man1/tolvane.1 share/man/man1/tolvane-devsim.1 share/man/man1/tolvane-probe.1 \
         lib/systemd/system/tolvane-probe.service share/doc/tolvane/examples/probe.toml etc/tolvane/probe.toml; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/tolvane" ] || fail "bin/tolvane is not executable"

desktop-file-validate "$prefix/share/applications/$app_id.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" >/dev/null ||
  { appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml"; fail "metainfo not valid"; }
grep -q '^Icon=tolvane$' "$prefix/share/applications/$app_id.desktop" || fail "the entry names another icon"
grep -q '^Exec=tolvane$' "$prefix/share/applications/$app_id.desktop" || fail "the entry runs another program"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$prefix/share/metainfo/$app_id.metainfo.xml" ||
  fail "the metainfo names another entry"
grep -q "<screenshot" "$prefix/share/metainfo/$app_id.metainfo.xml" || fail "the metainfo has no screenshot"

# The program starts from the installed path and keeps running until ended.
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$build/test-runtime}
log="$prefix/run.log"
set +e
timeout -s TERM 2 "$prefix/bin/tolvane" >"$log" 2>&1
rc=$?
set -e
[ "$rc" -eq 124 ] || { cat "$log" >&2; fail "the installed program ended by itself (exit $rc)"; }
"$prefix/bin/tolvane-devsim" --help >/dev/null || fail "the installed simulator does not run"
# The probe runs, and its example configuration is one it takes.
"$prefix/bin/tolvane-probe" --help >/dev/null || fail "the installed probe does not run"
"$prefix/bin/tolvane-probe" --validate --config "$prefix/etc/tolvane/probe.toml" 2>/dev/null ||
  fail "the probe's example configuration does not validate"
if command -v systemd-analyze >/dev/null 2>&1; then
  unit="$prefix/lib/systemd/system/tolvane-probe.service"
  # Only the paths of the installed system may be missing here.
  systemd-analyze verify "$unit" 2>&1 | grep -v -e 'is not executable' -e "Command 'man " | grep . &&
    fail "the probe's unit does not verify"
fi
echo "install check: passed"
