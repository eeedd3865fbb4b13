#!/bin/bash
# Starts the built program on the X server named by $DISPLAY (run under xvfb-run) and
# checks its start-up, its window, the deployed tools, the tray icon and its end.
#
# usage: xstartup.sh MODE PROGRAM EXPECTED_ADB EXPECTED_RELAY
#   MODE plain      no tray host: the program must run all the same
#        tray       a tray host (trayer) runs first: the icon must be embedded in it
#        late-tray  the tray host comes after the window: the icon must move into it
#        relay      PROGRAM carries the stand-in adb as both tools, scripted so that
#                   the relay starts: after SIGTERM the relay must be gone too
#        tray-start as relay, with a tray host, started with --tray (as at sign-in): the
#                   window must stay hidden while the icon docks and the checks run
#   EXPECTED_ADB / EXPECTED_RELAY are the files the program bundles as adb.exe and
#   gnirehtet.exe; the deployed copies must match them byte for byte.

set -u

mode=$1
program=$2
expected_adb=$(readlink -f "$3")
expected_relay=$(readlink -f "$4")
title='Тернил.Интернет v5.0.1'

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "PASS: $*"; }
info() { echo "INFO: $*"; }

work=$(mktemp -d) || exit 1
pid=
tray_pid=
relay_pid=

# Private server port for the real adb: a free high loopback port.
port=
for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
        port=$candidate
        break
    fi
done
[ -n "$port" ] || { echo "FAIL: no free port found"; exit 1; }

export TMPDIR=$work
export HOME=$work/home
export XDG_RUNTIME_DIR=$work/runtime
export ANDROID_ADB_SERVER_PORT=$port
export QT_QPA_PLATFORM=xcb
# No session bus: the icon must go through the X11 tray protocol, and nothing may autolaunch a bus.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
unset QT_QPA_PLATFORMTHEME
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

alive() { # alive PID: running and not a zombie
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

children_of() {
    local stat
    for stat in /proc/[0-9]*/stat; do
        [ "$(sed 's/.*) //' "$stat" 2>/dev/null | cut -d' ' -f2)" = "$1" ] && basename "$(dirname "$stat")"
    done
}

wait_until() { # wait_until SECONDS COMMAND...: polls COMMAND until it succeeds
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.25
    done
}

cleanup() {
    # A check that gave up early may not have read the relay's pid yet.
    [ -z "$relay_pid" ] && [ -s "$work/relay.pid" ] && relay_pid=$(cat "$work/relay.pid")
    [ -n "$pid" ] && alive "$pid" && kill -KILL "$pid"
    [ -n "$relay_pid" ] && alive "$relay_pid" && kill -KILL "$relay_pid"
    [ -n "$tray_pid" ] && alive "$tray_pid" && kill -TERM "$tray_pid"
    if [ "$mode" != relay ] && [ "$mode" != tray-start ]; then
        local adb=$work/adb.exe
        [ -x "$adb" ] || adb=/usr/bin/adb
        timeout 20 "$adb" kill-server >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

root_id=$(xwininfo -root | awk '/Window id:/ { print $4; exit }')

# Every window of the program: id and parent id, one pair a line.
program_windows() {
    local id
    for id in $(xwininfo -root -tree | awk '$1 ~ /^0x/ { print $1 }'); do
        xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" || continue
        echo "$id $(xwininfo -children -id "$id" | awk '/Parent window id:/ { print $4 }')"
    done
}

main_window=
find_main_window() {
    local id parent
    while read -r id parent; do
        [ "$parent" = "$root_id" ] || continue
        LC_ALL=C.UTF-8 xprop -id "$id" _NET_WM_NAME | grep -qF "= \"$title\"" || continue
        xwininfo -id "$id" | grep -q 'Map State: IsViewable' || continue
        main_window=$id
        return 0
    done < <(program_windows)
    return 1
}

# The icon is the program's window that another client (the tray host) has taken in.
icon_window=
find_embedded_icon() {
    local id parent
    while read -r id parent; do
        [ "$parent" = "$root_id" ] && continue
        xwininfo -id "$id" | grep -q 'Map State: IsViewable' || continue
        icon_window=$id
        return 0
    done < <(program_windows)
    return 1
}

tray_ready() { xwininfo -root -tree | grep -q '("panel" "trayer")'; }

start_tray() {
    command -v trayer >/dev/null || { fail "trayer is not installed"; exit 1; }
    trayer --edge bottom >"$work/trayer.log" 2>&1 &
    tray_pid=$!
    if wait_until 20 tray_ready; then
        pass "tray host trayer is up"
    else
        fail "tray host did not come up"; cat "$work/trayer.log"; exit 1
    fi
}

if [ "$mode" = relay ] || [ "$mode" = tray-start ]; then
    # The stand-in finds its script beside itself: the list succeeds, so the program sets up
    # the device and starts the relay, which stays until it is ended.
    printf '%s\n' 'relay = pid:relay.pid hang' 'reverse --list = exit:0' '* = exit:0' >"$work/fakeadb.conf"
fi

arguments=()
case "$mode" in tray | tray-start) start_tray ;; esac
[ "$mode" = tray-start ] && arguments=(--tray)

"$program" "${arguments[@]}" >"$work/stdout" 2>"$work/stderr" &
pid=$!

if [ "$mode" = tray-start ]; then
    if wait_until 60 find_embedded_icon; then
        pass "started with --tray: tray icon $icon_window is embedded in the tray host"
    else
        fail "started with --tray: the tray icon was not embedded"
        xwininfo -root -tree
        cat "$work/stderr"
        exit 1
    fi
    # Watched from the icon's docking on for a few poll cycles: the window never shows.
    if wait_until 4 find_main_window; then
        fail "started with --tray, window $main_window is mapped"
    else
        pass "started with --tray, no window titled \"$title\" is mapped"
    fi
# The first check runs adb before the window shows; a fresh adb server takes a while.
elif wait_until 60 find_main_window; then
    pass "window $main_window of pid $pid is mapped with title \"$title\""
else
    fail "no mapped window titled \"$title\" of pid $pid"
    xwininfo -root -tree
    cat "$work/stderr"
    exit 1
fi

for tool in adb.exe gnirehtet.exe; do
    file=$work/$tool
    if [ ! -f "$file" ] || [ -L "$file" ]; then
        fail "$tool was not deployed as a regular file"
        continue
    fi
    mode_bits=$(stat -c %a "$file")
    [ "$mode_bits" = 700 ] && pass "$tool has mode 0700" || fail "$tool has mode $mode_bits, not 0700"
    [ "$tool" = adb.exe ] && expected=$expected_adb || expected=$expected_relay
    cmp -s "$file" "$expected" && pass "$tool matches $expected" || fail "$tool differs from $expected"
done

[ "$mode" = late-tray ] && start_tray

case "$mode" in
tray | late-tray)
    if wait_until 20 find_embedded_icon; then
        pass "tray icon $icon_window is embedded in the tray host"
    else
        fail "the tray icon was not embedded"
        xwininfo -root -tree
    fi
    ;;
plain)
    # Plain Xvfb has no notification area, so there is nothing to embed the icon in.
    find_embedded_icon && fail "icon embedded with no tray host" || info "no system tray on plain Xvfb"
    ;;
relay | tray-start)
    if wait_until 20 test -s "$work/relay.pid"; then
        relay_pid=$(cat "$work/relay.pid")
        ppid=$(sed 's/.*) //' "/proc/$relay_pid/stat" 2>/dev/null | cut -d' ' -f2)
        [ "$ppid" = "$pid" ] && pass "relay $relay_pid runs as the program's child" \
            || fail "relay $relay_pid is not the program's child (parent ${ppid:-gone})"
    else
        fail "the relay was not started"
    fi
    ;;
esac

# A few poll cycles: the program must stay up with its window mapped.
sleep 4
if [ "$mode" = tray-start ]; then
    if alive "$pid" && ! find_main_window; then
        pass "still running in the tray, window hidden, after a few poll cycles"
    else
        fail "did not keep running in the tray with its window hidden"
    fi
elif alive "$pid" && find_main_window; then
    pass "still running with its window after a few poll cycles"
else
    fail "did not keep running"
fi

case "$mode" in
relay | tray-start)
    runs=$(grep -c '^reverse	--list$' "$work/fakeadb.log" 2>/dev/null)
    [ "${runs:-0}" -ge 2 ] && pass "polled the device $runs times" || fail "polled the device ${runs:-0} times"
    ;;
*)
    # The first check started an adb server on the private port.
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && pass "adb server listens on private port $port" \
        || fail "no adb server on private port $port"
    ;;
esac

children=$(children_of "$pid")
kill -TERM "$pid"
if ! wait_until 20 eval '! alive "$pid"'; then
    fail "still running 20 s after SIGTERM"
    exit 1
fi
wait "$pid"
status=$?
pid_done=$pid
pid=
case $status in
0) pass "exited with status 0 (SIGTERM ends the event loop)" ;;
*) fail "ended with status $status (a crash or an error)" ;;
esac

if grep -q 'QProcess: Destroyed while process' "$work/stderr"; then
    fail "QProcess warned on exit"
else
    pass "no QProcess warning on stderr"
fi

for child in $children; do
    [ "$child" = "$relay_pid" ] && continue
    wait_until 15 eval '! alive "$child"' || fail "child $child of $pid_done outlived it"
done
if [ -n "$relay_pid" ]; then
    wait_until 5 eval '! alive "$relay_pid"'
    gone=$?
    [ $gone -eq 0 ] && pass "relay ended with the program" || fail "relay $relay_pid outlived the program"
fi

if [ -s "$work/stderr" ]; then
    echo "--- program stderr"
    cat "$work/stderr"
fi

[ $failures -eq 0 ] && echo "xstartup $mode: all checks passed" || echo "xstartup $mode: $failures check(s) failed"
[ $failures -eq 0 ]
