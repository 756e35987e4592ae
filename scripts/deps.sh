#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building, running and testing Tolvane need,
# but only those that are missing. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config clang-format
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-charts-dev libgl-dev
  libgtest-dev
  libsqlite3-dev sqlite3
  libpcre2-dev
  # The window reads the font configuration itself at its start.
  libfontconfig-dev
  # The metrics' HTTP server and its gzip; the real Prometheus, Alertmanager
  # and browser the metrics' tests run against.
  libmicrohttpd-dev zlib1g-dev prometheus prometheus-alertmanager chromium
  libtomlplusplus-dev
  xvfb xauth fonts-dejavu-core fonts-liberation2
  # dbus-daemon and dunst: the notification tests run a session bus and a
  # notification server of their own.
  dbus dbus-daemon dunst at-spi2-core python3-pyatspi
  desktop-file-utils appstream dpkg-dev file lintian
)
case "${1:-}" in
  --with-clang) packages+=(clang libclang-rt-dev) ;;
  # The tools the benchmarks compare with (xterm: the terminal a user would
  # otherwise print into), and the X client library of the start-up watcher.
  --with-bench) packages+=(python3 packetsender monitoring-plugins-basic xterm libxcb1-dev) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "error: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${missing[@]}"
