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

# Another program may hold the package manager's locks: on a fresh machine the automatic
# updates do, for minutes after boot. They are waited for up to 10 minutes, said in one line.
# apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout); the package lists' lock of
# "apt-get update" and the downloads' lock it takes at once or fails, so such a run is tried again.
lock_wait=600
deadline=$((SECONDS + lock_wait))
told=false
tell_waiting() {
    $told || echo "Waiting for the package manager, which another program holds (after a boot: the automatic updates), up to $((lock_wait / 60)) minutes"
    told=true
}
# locks_held: another process holds one of apt's locks (fcntl locks, listed in /proc/locks by inode).
locks_held() {
    local lock inode
    for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
        inode=$(stat -c %i "$lock" 2>/dev/null) || continue
        grep -q ":$inode " /proc/locks && return 0
    done
    return 1
}
apt_get() {
    local errors status
    errors=$(mktemp)
    while true; do
        ! locks_held || tell_waiting
        status=0
        # In C, apt's words are the ones looked for below.
        $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -qq \
            -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" 2>"$errors" || status=$?
        if [ $status -eq 0 ] || ! grep -q '^E: Could not get lock' "$errors" || [ $SECONDS -ge $deadline ]; then
            cat "$errors" >&2
            rm -f "$errors"
            return $status
        fi
        tell_waiting
        sleep 5
    done
}

echo "Installing: ${missing[*]}"
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
