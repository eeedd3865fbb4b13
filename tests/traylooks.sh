#!/bin/bash
# The tray icon by state, on the X server named by $DISPLAY (run under xvfb-run, with trayer
# as tray host): a screenshot of the tray area while the terminal is being served differs
# from one after the terminal has gone.
#
# usage: traylooks.sh PROGRAM XGRAB
#   PROGRAM carries the stand-in adb as both tools. Scripted, the stand-in lists our rule and,
#   as relay, takes in the terminal's connection (made here) on 31416; then it answers as adb
#   does without a device.
#   XGRAB is tests/support/xgrab; the screenshots stay in the folder named by TRAYLOOKS_SHOTS
#   when it is set.

set -u

program=$1
xgrab=$2

. "$(dirname "$0")/checklib.sh"

work=$(mktemp -d) || exit 1
pid=
tray_pid=

private_session "$work"
log=$HOME/.local/share/TernilInternet/TernilInternet.log

cleanup() {
    [ -n "$pid" ] && alive "$pid" && kill -KILL "$pid"
    [ -s "$work/relay.pid" ] && alive "$(cat "$work/relay.pid")" && kill -KILL "$(cat "$work/relay.pid")"
    [ -n "$tray_pid" ] && alive "$tray_pid" && kill -TERM "$tray_pid"
    rm -rf "$work"
}
trap cleanup EXIT

# The state the program last wrote into its log.
last_state() { grep -o 'Состояние: [^—]*' "$log" 2>/dev/null | tail -n1 | sed 's/^Состояние: //; s/ *$//'; }
logged() { grep -qF "$1" "$log" 2>/dev/null; }

grab_tray() { # grab_tray NAME: the tray host's panel, icon included
    "$xgrab" grab "$(tray_panel)" "$work/$1.png" || fail "no screenshot of the tray ($1)"
    [ -n "${TRAYLOOKS_SHOTS:-}" ] && mkdir -p "$TRAYLOOKS_SHOTS" && cp "$work/$1.png" "$TRAYLOOKS_SHOTS/"
}

printf '%s\n' 'relay = pid:relay.pid relay:31416 hang' \
    'reverse --list = out:"(reverse) localabstract:gnirehtet tcp:31416\n" exit:0' '* = exit:0' >"$work/fakeadb.conf"

trayer --edge bottom >"$work/trayer.log" 2>&1 &
tray_pid=$!
wait_until 20 tray_ready || { fail "tray host did not come up"; exit 1; }

"$program" --tray >"$work/stdout" 2>"$work/stderr" &
pid=$!
if wait_until 60 icon_embedded; then
    pass "tray icon $(tray_icons) is embedded in the tray host"
else
    fail "the tray icon was not embedded"; cat "$work/stderr"; exit 1
fi

# The terminal's tunnel client comes in once the relay listens: «Интернет подключен».
terminal_in() { (exec 3<>/dev/tcp/127.0.0.1/31416) 2>/dev/null && exec 3<>/dev/tcp/127.0.0.1/31416; }
if wait_until 30 logged 'Ретранслятор запущен' && wait_until 10 terminal_in \
        && wait_until 10 eval '[ "$(last_state)" = "Интернет подключен" ]' && sleep 1.5; then
    pass "served: $(last_state)"
else
    fail "not served: $(last_state)"; cat "$log"; exit 1
fi
grab_tray served

printf '%s\n' '* = exit:1' >"$work/fakeadb.conf"
exec 3>&-
if wait_until 30 eval '[ "$(last_state)" = "Устройство не найдено" ]' && sleep 1.5; then
    pass "gone: $(last_state)"
else
    fail "the terminal's loss was not shown: $(last_state)"; cat "$log"; exit 1
fi
grab_tray gone

if [ -s "$work/served.png" ] && [ -s "$work/gone.png" ] && ! cmp -s "$work/served.png" "$work/gone.png"; then
    pass "the tray area differs between the two states"
else
    fail "the tray area looks the same in both states"
fi

kill -TERM "$pid"
wait_until 20 eval '! alive "$pid"' || fail "still running 20 s after SIGTERM"

[ $failures -eq 0 ] && echo "traylooks: all checks passed" || echo "traylooks: $failures check(s) failed"
[ $failures -eq 0 ]
