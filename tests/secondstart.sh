#!/bin/bash
# A second start of the built program on the X server named by $DISPLAY (run under xvfb-run,
# with trayer as tray host and xdotool for the tray menu).
#
# usage: secondstart.sh PROGRAM
#   PROGRAM carries the stand-in adb as both tools, scripted so that the relay starts.
# Checks: hidden to the tray, a second start exits 0 within a second without a window, tray
# icon, relay or tool write of its own, and the first window is shown again; the first copy
# killed with SIGKILL takes its relay with it, the next start comes up normally and its
# relay ends with it too.

set -u

program=$1
title='Тернил.Интернет v5.0.1'

. "$(dirname "$0")/checklib.sh"

work=$(mktemp -d) || exit 1
pid=
tray_pid=
relays=()

private_session "$work"
# The stand-in finds its script beside itself: the program sets the device up and starts the
# relay, which stays until it is ended.
printf '%s\n' 'relay = pid:relay.pid hang' 'reverse --list = exit:0' '* = exit:0' >"$work/fakeadb.conf"



cleanup() {
    local relay
    [ -n "$pid" ] && alive "$pid" && kill -KILL "$pid"
    for relay in "${relays[@]}"; do alive "$relay" && kill -KILL "$relay"; done
    [ -n "$tray_pid" ] && alive "$tray_pid" && kill -TERM "$tray_pid"
    rm -rf "$work"
}
trap cleanup EXIT

root_id=$(xwininfo -root | awk '/Window id:/ { print $4; exit }')

# Every viewable window of a process: id and parent id, one pair a line.
viewable_windows_of() {
    local id
    for id in $(xwininfo -root -tree | awk '$1 ~ /^0x/ { print $1 }'); do
        xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $1\$" || continue
        xwininfo -id "$id" | grep -q 'Map State: IsViewable' || continue
        echo "$id $(xwininfo -children -id "$id" | awk '/Parent window id:/ { print $4 }')"
    done
}

# Windows of any process: the viewable top-level windows titled as the program's, and the
# icons the tray host has taken in.
shown_windows() {
    local id
    for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }'); do
        LC_ALL=C.UTF-8 xprop -id "$id" _NET_WM_NAME 2>/dev/null | grep -qF "= \"$title\"" || continue
        xwininfo -id "$id" | grep -q 'Map State: IsViewable' && echo "$id"
    done
}

window_shown() { [ "$(shown_windows | wc -l)" -eq 1 ]; }
window_hidden() { [ "$(shown_windows | wc -l)" -eq 0 ]; }

relay_of() { # relay_of PID: prints the relay started by PID once it runs
    local relay ppid
    [ -s "$work/relay.pid" ] || return 1
    relay=$(cat "$work/relay.pid")
    ppid=$(sed 's/.*) //' "/proc/$relay/stat" 2>/dev/null | cut -d' ' -f2)
    [ "$ppid" = "$1" ] && echo "$relay"
}
deployed_relays() { # the deployed relay's running processes
    local exe
    for exe in /proc/[0-9]*/exe; do
        [ "$(readlink "$exe" 2>/dev/null)" = "$work/gnirehtet.exe" ] && basename "$(dirname "$exe")"
    done
}
tool_stamps() { stat -c '%n %i %s %Y %Z' "$work/adb.exe" "$work/gnirehtet.exe" 2>&1; }

start_first() { # start_first LABEL: starts the program and waits for its window, icon and relay
    rm -f "$work/relay.pid"
    "$program" >>"$work/stderr" 2>&1 &
    pid=$!
    if wait_until 30 window_shown && wait_until 20 icon_embedded; then
        pass "$1: window and tray icon of pid $pid are up"
    else
        fail "$1: window or tray icon of pid $pid did not come up"; xwininfo -root -tree; cat "$work/stderr"; exit 1
    fi
    local relay=""
    wait_until 20 eval 'relay=$(relay_of "$pid")'
    if [ -n "$relay" ]; then
        relays+=("$relay")
        pass "$1: relay $relay runs as the program's child"
    else
        fail "$1: the relay was not started"; exit 1
    fi
}

hide_to_tray() { # right click on the tray icon, then «Свернуть», the first of the menu's three items
    local icon menu="" window before x y width height
    icon=$(tray_icons | head -n1)
    before=$(viewable_windows_of "$pid" | awk '{ print $1 }')
    xdotool mousemove --window "$icon" 4 4 click 3
    for _ in $(seq 40); do
        sleep 0.1
        for window in $(viewable_windows_of "$pid" | awk -v root="$root_id" '$2 == root { print $1 }'); do
            grep -qx "$window" <<<"$before" || menu=$window
        done
        [ -n "$menu" ] && break
    done
    [ -n "$menu" ] || { fail "the tray icon's menu did not open"; return; }
    eval "$(xwininfo -id "$menu" | awk '/Absolute upper-left X/ {print "x=" $NF} /Absolute upper-left Y/ {print "y=" $NF}
                                     /Width:/ {print "width=" $NF} /Height:/ {print "height=" $NF}')"
    xdotool mousemove $((x + width / 2)) $((y + height / 6)) click 1
    wait_until 10 window_hidden && pass "«Свернуть» hid the window to the tray" || fail "«Свернуть» did not hide the window"
}

command -v trayer >/dev/null && command -v xdotool >/dev/null || { fail "trayer and xdotool are needed"; exit 1; }
trayer --edge bottom >"$work/trayer.log" 2>&1 &
tray_pid=$!
wait_until 20 tray_ready || { fail "tray host did not come up"; exit 1; }

# Started twice in a row, the first one hidden in the tray.
start_first "first start"
first=$pid
first_relay=${relays[-1]}
hide_to_tray
stamps=$(tool_stamps)
started=$(date +%s%N)
"$program" >"$work/second.log" 2>&1 &
second=$!
wait_until 5 eval '! alive "$second"'
wait "$second"
status=$?
took=$((($(date +%s%N) - started) / 1000000))
[ "$status" -eq 0 ] && [ "$took" -le 1000 ] && pass "the second start exited with 0 after $took ms" \
    || fail "the second start ended with $status after $took ms"
wait_until 5 window_shown && pass "the first window is shown again" || fail "the first window stays hidden"
[ "$(shown_windows | wc -l)" -eq 1 ] && [ "$(tray_icons | wc -l)" -eq 1 ] \
    && pass "one window and one tray icon, the first copy's" \
    || fail "windows: $(shown_windows | xargs), tray icons: $(tray_icons | xargs)"
[ "$(deployed_relays | xargs)" = "$first_relay" ] && pass "one relay, the first copy's" \
    || fail "relays running: $(deployed_relays | xargs), expected $first_relay"
[ "$(tool_stamps)" = "$stamps" ] && pass "the deployed tools were not written again" \
    || fail "the tools changed: before $stamps, after $(tool_stamps)"
alive "$first" && pass "the first copy still runs" || fail "the first copy ended"
if [ -s "$work/second.log" ]; then echo "--- second start's output"; cat "$work/second.log"; fi

# Killed without warning, the copy must not stand in the way of the next start.
kill -KILL "$first"
wait "$first" 2>/dev/null
wait_until 2 eval '! alive "$first_relay"' && pass "its relay ended with it" \
    || { fail "relay $first_relay outlived the killed program"; kill -KILL "$first_relay"; }
pid=
wait_until 10 window_hidden && wait_until 10 eval '[ -z "$(tray_icons)" ]'
start_first "start after SIGKILL"
relay=${relays[-1]}
kill -TERM "$pid"
wait_until 20 eval '! alive "$pid"' || { fail "still running 20 s after SIGTERM"; exit 1; }
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] && pass "SIGTERM ended it with status 0" || fail "it ended with status $status"
wait_until 5 eval '! alive "$relay"' && pass "its relay ended with it" || fail "relay $relay outlived the program"

[ $failures -eq 0 ] && echo "secondstart: all checks passed" || echo "secondstart: $failures check(s) failed"
[ $failures -eq 0 ]
