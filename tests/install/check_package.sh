#!/usr/bin/env bash
# Builds the Debian package, then, where this runs as root, installs and
# removes it with dpkg and checks both. Elsewhere it says it skipped.
#   check_package.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
arch=$(dpkg --print-architecture)
deb="$build/tolvane_${version}_${arch}.deb"

fail() { echo "package check: $*" >&2; exit 1; }
(cd "$build" && cpack -G DEB >/dev/null)
[ -f "$deb" ] || fail "no $deb"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libqt6network6 libc6; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done
contents=$(dpkg-deb -c "$deb")
grep -q '\./usr/bin/tolvane-devsim$' <<<"$contents" || fail "the simulator is not in the package"
grep -q '\./usr/bin/tolvane-report$' <<<"$contents" || fail "the report is not in the package"

if [ "$(id -u)" -ne 0 ]; then
  echo "package check: skipped installing: not root"
  exit 77
fi
if dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q "install ok installed"; then
  echo "package check: skipped installing: a tolvane package is installed already"
  exit 77
fi
dpkg -i "$deb" >/dev/null
trap 'dpkg -r tolvane >/dev/null 2>&1 || true' EXIT
dpkg-query -W -f='${Status}' tolvane | grep -q "install ok installed" || fail "not installed"
[ -x /usr/bin/tolvane ] && [ -x /usr/bin/tolvane-devsim ] || fail "the programs are not in /usr/bin"
listed=$(dpkg -L tolvane)
grep -q '/usr/share/applications/.*\.desktop$' <<<"$listed" || fail "no menu entry"
dpkg -r tolvane >/dev/null
trap - EXIT
dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q "install ok installed" && fail "still installed"
[ ! -e /usr/bin/tolvane ] || fail "/usr/bin/tolvane left behind"
echo "package check: passed"
