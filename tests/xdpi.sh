#!/bin/bash
# The built program at 100 %, 150 % and 200 % display scale on the X server named by
# $DISPLAY (run under xvfb-run with a screen larger than 1200x536), scale set as desktops
# set it: Xft.dpi in the X resources, read by the program at its start.
#
# The server must not reset when its last client leaves (Xvfb -noreset): a reset drops the
# resources between the steps.
#
# usage: xdpi.sh PROGRAM XGRAB [OUTPUT_DIR]
#   PROGRAM carries the stand-in adb as both tools; XGRAB is tests/support/xgrab.
#   OUTPUT_DIR (default: a folder beside the test's working directory) receives
#   window-96dpi.png, window-144dpi.png and window-192dpi.png.
# Checks: the window's size in device pixels at each scale, and that each screenshot,
# shrunk to 600x268, shows what the 96 DPI one shows (no text cut off or wrapped anew,
# no picture moved or missing).

set -u

program=$1
xgrab=$2
output=$(realpath -m "${3:-xdpi-screenshots}")
title='Тернил.Интернет v5.0.1'

. "$(dirname "$0")/checklib.sh"

command -v xrdb >/dev/null || { echo "FAIL: xrdb (x11-xserver-utils) is not installed"; exit 1; }
mkdir -p "$output" || exit 1
work=$(mktemp -d) || exit 1
pid=

private_session "$work"
# Only the X resources may set the scale.
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR \
    QT_ENABLE_HIGHDPI_SCALING QT_FONT_DPI QT_SCALE_FACTOR_ROUNDING_POLICY
printf '%s\n' 'reverse --list = err:"error: no devices/emulators found\n" exit:1' >"$work/fakeadb.conf"



cleanup() {
    [ -n "$pid" ] && alive "$pid" && kill -KILL "$pid"
    rm -rf "$work"
}
trap cleanup EXIT

main_window=
find_main_window() {
    local id
    for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }'); do
        xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" || continue
        LC_ALL=C.UTF-8 xprop -id "$id" _NET_WM_NAME | grep -qF "= \"$title\"" || continue
        xwininfo -id "$id" | grep -q 'Map State: IsViewable' || continue
        main_window=$id
        return 0
    done
    return 1
}

checks_ran() { [ "$(grep -c '^reverse	--list$' "$work/fakeadb.log" 2>/dev/null)" -ge "$1" ]; }

for case in "96 600 268" "144 900 402" "192 1200 536"; do
    read -r dpi want_width want_height <<<"$case"
    echo "Xft.dpi: $dpi" | xrdb -nocpp -merge
    rm -f "$work/fakeadb.log"
    "$program" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    if ! wait_until 30 find_main_window; then
        fail "$dpi DPI: no mapped window titled \"$title\""
        cat "$work/stderr"
        kill -KILL "$pid"; pid=
        continue
    fi
    # The state after the first checks, drawn and settled.
    wait_until 10 checks_ran 2 || fail "$dpi DPI: the program ran no checks"
    sleep 0.5
    geometry=$(xwininfo -id "$main_window")
    width=$(awk '/Width:/ { print $2 }' <<<"$geometry")
    height=$(awk '/Height:/ { print $2 }' <<<"$geometry")
    if [ $((width - want_width)) -ge -3 ] && [ $((width - want_width)) -le 3 ] \
        && [ $((height - want_height)) -ge -3 ] && [ $((height - want_height)) -le 3 ]; then
        pass "$dpi DPI: window ${width}x$height device pixels (${want_width}x$want_height expected)"
    else
        fail "$dpi DPI: window ${width}x$height device pixels, not ${want_width}x$want_height"
    fi
    shot=$output/window-${dpi}dpi.png
    if "$xgrab" grab "$main_window" "$shot" >/dev/null; then
        pass "$dpi DPI: screenshot $shot"
    else
        fail "$dpi DPI: no screenshot"
    fi
    kill -TERM "$pid"
    wait_until 20 eval '! alive "$pid"' || fail "$dpi DPI: still running 20 s after SIGTERM"
    wait "$pid"
    pid=
    if grep -v '^$' "$work/stderr" | grep -q .; then
        echo "--- program stderr at $dpi DPI"
        cat "$work/stderr"
    fi
done

reference=$output/window-96dpi.png
for dpi in 144 192; do
    shot=$output/window-${dpi}dpi.png
    [ -f "$reference" ] && [ -f "$shot" ] || continue
    read -r mean share < <(QT_QPA_PLATFORM=offscreen "$xgrab" compare "$reference" "$shot")
    # Measured: a mean of 2.4 and 0.6 % of the pixels at 144 DPI, 0.4 and 0.04 % at 192
    # (text hinted for another size, edges shifted by half a pixel).
    if awk -v m="$mean" -v s="$share" 'BEGIN { exit !(m < 4 && s < 1.5) }'; then
        pass "$dpi DPI shrunk to 96 DPI's size shows the same window (mean difference $mean, $share % of pixels differ)"
    else
        fail "$dpi DPI shrunk to 96 DPI's size differs: mean difference $mean, $share % of pixels differ"
    fi
done

[ $failures -eq 0 ] && echo "xdpi: all checks passed" || echo "xdpi: $failures check(s) failed"
[ $failures -eq 0 ]
