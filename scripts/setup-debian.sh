#!/usr/bin/env bash
# Installs the Debian packages that building (and, with "test", testing) needs, if missing.
set -euo pipefail

packages=(cmake g++ make qtbase5-dev qtbase5-dev-tools adb fonts-roboto fonts-noto-core)
# The gnirehtet relay that the program carries, built offline from its source (../shared).
packages+=(cargo rustc librust-mio-0.6-dev librust-slab-dev librust-log-dev librust-chrono-dev
    librust-byteorder-dev librust-rand-dev librust-ctrlc-dev)
if [ "${1:-}" = test ]; then
    packages+=(xvfb xauth x11-utils x11-xserver-utils trayer xdotool binutils-mingw-w64-i686 dbus-daemon)
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
