# Shell helpers of the on-screen checks; sourced by them.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "PASS: $*"; }

# A session of its own in the folder WORK for the program on the X server: temporary folder,
# home (so the log and adb's keys), runtime folder; no session bus, so that the icon goes
# through the X11 tray protocol and nothing may autolaunch a bus.
private_session() { # private_session WORK
    export TMPDIR=$1
    export HOME=$1/home
    export XDG_RUNTIME_DIR=$1/runtime
    export QT_QPA_PLATFORM=xcb
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$1/no-bus
    unset QT_QPA_PLATFORMTHEME XDG_DATA_HOME
    mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
}

alive() { # alive PID: running and not a zombie
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

wait_until() { # wait_until SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

# The tray host's panel (trayer), and the icons it has taken in.
tray_panel() { xwininfo -root -tree | awk '/\("panel" "trayer"\)/ { print $1; exit }'; }
tray_ready() { [ -n "$(tray_panel)" ]; }
tray_icons() {
    local tray
    tray=$(tray_panel)
    [ -n "$tray" ] || return
    xwininfo -tree -id "$tray" | awk '$1 ~ /^0x/ && !/trayer/ { print $1 }' | while read -r id; do
        xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q '= [0-9]' && echo "$id"
    done
}
icon_embedded() { [ "$(tray_icons | wc -l)" -eq 1 ]; }
