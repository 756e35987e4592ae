#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix inside the build tree and checks what
# a desktop expects of it: the menu entry and the metainfo valid, the icon, the
# manual pages and the documents in place, the programs running from where
# they were put, and the probe's service and configuration under the prefix.
#   check_install.sh BUILD_DIR APP_ID
set -euo pipefail
build=$(cd "$1" && pwd)
app_id=$2
check_name="install check"
source "$(dirname "$0")/installed_tree.sh"

prefix=$(mktemp -d "$build/install-check.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
scratch="$prefix/scratch"
mkdir "$scratch"

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
check_program_names $(ls "$prefix/usr/bin")
check_tree "$prefix/usr" "$app_id" "$scratch"
# The unit installed into a prefix runs the probe and reads the configuration
# installed there, not a packaged /usr/bin/tolvane-probe that may not be.
check_service "$prefix/usr/lib/systemd/system/$service_unit" "$prefix/usr/$service_config" \
  "$prefix/usr/bin/tolvane-probe" "$prefix/usr/share/man" "$scratch" \
  "$prefix/usr/bin/tolvane-probe" "$prefix/usr/$service_config"
echo "install check: passed"
