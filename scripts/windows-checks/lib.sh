# Shared by the Windows checks, sourced by scripts/windows-check.sh before the concern files:
# PASS/FAIL, waiting, the X server with its tray host, the wine prefix and its folders, the
# program's window, tray icon and menu, PortOwner's view through portownerprobe.exe, the
# stand-in adb's runs and device, and ending what was started here by process id.
# Each check file only defines functions; windows-check.sh calls them.

python=/usr/bin/python3
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$checks/../.." && pwd)
images=$repo/resources/images
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
title="Тернил.Интернет v5.0.1"
tool_names=(adb.exe gnirehtet.exe AdbWinApi.dll AdbWinUsbApi.dll)
failures=0
pids=() # everything started here in the background, ended by finish

pass() { printf 'PASS  %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() { # check <description> <command...>: PASS when the command succeeds
    local description=$1
    shift
    if "$@"; then pass "$description"; else fail "$description"; fi
}
present() { "$@" >/dev/null; }
absent() { ! "$@" >/dev/null; }

wait_until() { # wait_until TRIES PAUSE COMMAND...: runs the command up to TRIES times, PAUSE seconds apart, until it succeeds
    local tries=$1 pause=$2 try
    shift 2
    for ((try = 0; try < tries; try++)); do
        "$@" && return 0
        sleep "$pause"
    done
    return 1
}
ended() { ! kill -0 "$1" 2>/dev/null; } # ended PID

# wine_session PREFIX OUT SCREEN: wine64 on that prefix (created when new), on an Xvfb of that
# size (WIDTHxHEIGHT) with a tray host, so wine docks the program's tray icon where it can be
# seen and clicked; all of it ends with the script.
wine_session() {
    local prefix=$1 out=$2 display=90
    export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml="
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    trap finish EXIT
    while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
    export DISPLAY=:$display
    Xvfb "$DISPLAY" -screen 0 "${3}x24" -nolisten tcp >"$out/xvfb.log" 2>&1 &
    pids+=($!)
    wait_until 50 0.2 screen_up
    trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 32 \
        --transparent false --tint 0x404040 >"$out/trayer.log" 2>&1 &
    pids+=($!)
    if [ ! -f "$prefix/system.reg" ]; then
        echo "Creating the wine prefix $prefix"
        "$wine" wineboot -i >"$out/wineboot.log" 2>&1
    fi
}
screen_up() { xwininfo -root >/dev/null 2>&1; }

# finish: every Windows process of this private prefix (the tools included), then what was
# started here.
# shellcheck disable=SC2317
finish() {
    local pid
    "$wineserver" -k 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}

windows_env() { "$wine" cmd /c "echo %$1%" 2>>"$2" | tr -d '\r'; } # windows_env NAME LOG: as cmd sees it
unix_path() { "$wine" winepath -u "$1" 2>>"$2" | tr -d '\r' | sed 's:/$::'; } # unix_path WINDOWS_PATH LOG

# start_program: the program from its own folder under wine. Only in the background
# (start_program >LOG 2>&1 &): it replaces the shell it runs in, so $! is wine's process.
start_program() { cd "$(dirname "$exe")" && exec "$wine" "$exe"; }

# end_program PID: closes the program's window as a user would (taskkill sends WM_CLOSE), so
# that it ends as it does for the user, not killed; killed only after 10 s.
end_program() {
    "$wine" taskkill /im "$(basename "$exe")" >/dev/null 2>&1
    wait_until 40 0.25 ended "$1"
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# check_second_start PID ENDS EXITS_WITH_0: a second start (already started as PID) must end
# within 20 s, with exit code 0.
check_second_start() {
    local second=$1 started=$SECONDS status
    wait_until 80 0.25 ended "$second"
    if kill -0 "$second" 2>/dev/null; then
        kill "$second"
        fail "$2 (still running after 20 s)"
    else
        wait "$second"
        status=$?
        check "$3 (exit code $status after $((SECONDS - started)) s)" test "$status" -eq 0
    fi
}

# program_window: the X window wine made for the program's window "$title", if it is viewable.
program_window() {
    local id
    for id in $(xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}'); do
        xwininfo -id "$id" | grep -q 'Map State: IsViewable' && { echo "$id"; return 0; }
    done
    return 1
}
window_viewable() { program_window >/dev/null; }

tray_host() { xwininfo -root -tree | grep -m1 -F '("panel" "trayer")' | awk '{print $1}'; }
# tray_icon: the X window of the icon wine docked into the tray host, if there is one.
tray_icon() {
    local tray
    tray=$(tray_host)
    xwininfo -tree -id "${tray:-root}" 2>/dev/null | grep -F '("explorer.exe"' | head -n1 | awk '{print $1}'
}

# open_menu: a right click on the tray icon (the caller's icon, from tray_icon); sets menu to
# the menu's window and x y width height to its place.
open_menu() {
    local before window i
    menu=""
    # Only the shown ones: wine keeps a menu's window after it closes and maps it again.
    before=$(for window in $(xwininfo -root -children | grep -F '("ternilinternet.exe"' | awk '{print $1}'); do
                 xwininfo -id "$window" | grep -q 'Map State: IsViewable' && echo "$window"; done)
    xdotool mousemove --window "$icon" 8 8 sleep 0.3 mousedown 3 sleep 0.2 mouseup 3
    for i in $(seq 20); do
        sleep 0.25
        for window in $(xwininfo -root -children | grep -F '("ternilinternet.exe"' | awk '{print $1}'); do
            grep -qx "$window" <<<"$before" && continue
            xwininfo -id "$window" | grep -q 'Map State: IsViewable' && menu=$window
        done
        [ -n "$menu" ] && break
    done
    sleep 0.5
    [ -n "$menu" ] || return 1
    eval "$(xwininfo -id "$menu" | awk '/Absolute upper-left X/ {print "x=" $NF} /Absolute upper-left Y/ {print "y=" $NF}
                                     /Width:/ {print "width=" $NF} /Height:/ {print "height=" $NF}')"
}
# The items are «Свернуть», «Восстановить», «Выход»: click_item 1, 3 or 5 sixths down.
click_item() { xdotool mousemove $((x + width / 2)) $((y + height * $1 / 6)) sleep 0.3 mousedown 1 sleep 0.1 mouseup 1; }

# PortOwner's view, as the program has it: portownerprobe.exe beside the program (see
# tests/support/portownerprobe/), its output without CR; what wine says goes to the output's probe.log.
port_probe() { "$wine" "$(dirname "$exe")/portownerprobe.exe" "$@" 2>>"$out/probe.log" | tr -d '\r'; }
probe_port() { port_probe "${1:-31416}"; } # probe_port [PORT]: "PID PARENT-PID PATH", or "free"
wait_owner() { # wait_owner PATTERN SECONDS [PORT]: sets owner to the probe's line once it matches
    local deadline=$((SECONDS + $2))
    while :; do
        owner=$(probe_port "${3:-31416}")
        [[ $owner =~ $1 ]] && return 0
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}
# windows_pid NAME: the Windows process id of the program of that file name (wine has no tasklist).
windows_pid() { port_probe --pid-of "$1"; }

# wait_poll_begun RUNS_LOG: waits, 5 s at most, for the next check's list in the stand-in's log
# of its runs, and then 0.3 s, by when that check is over. The poll starts the next check a
# second after a check's end, so a list sooner than that after this one was started by
# something else.
lists_in() { grep -c $'\treverse\t--list$' "$1" 2>/dev/null || true; }
more_lists_than() { [ "$(lists_in "$1")" -gt "$2" ]; }
wait_poll_begun() {
    wait_until 100 0.05 more_lists_than "$1" "$(lists_in "$1")"
    sleep 0.3
}

# standin_forget TEMP: the stand-in adb in that folder without its device, rules and forwards;
# the forwards' listeners, which outlive the program as adb's server does, ended.
standin_forget() {
    if [ -f "$1/adb.exe" ]; then
        : >"$1/adb-device.txt"
        "$wine" "$1/adb.exe" forward --remove-all >/dev/null 2>&1
    fi
    rm -f "$1/adb-device.txt" "$1/adb-reverse.txt" "$1/adb-forwards.txt"
}

# clear_tools FOLDER: what an earlier run wrote there must not pass for this run's deployment.
clear_tools() { local tool; for tool in "${tool_names[@]}" adb-runs.log; do rm -f "$1/$tool"; done; }
# missing_tools FROM TO: the tools not in TO byte for byte as in FROM, each after a space.
missing_tools() {
    local tool missing=""
    for tool in "${tool_names[@]}"; do cmp -s "$1/$tool" "$2/$tool" || missing+=" $tool"; done
    echo "$missing"
}
# tools_written TOOLS TEMP: all are there; the program copies them once its window is on screen.
tools_written() { [ -z "$(missing_tools "$1" "$2")" ]; }

# shows_picture SCREENSHOT PICTURE: the picture's fully opaque pixels appear there as they are.
shows_picture() { $python "$checks/screen-picture.py" "$1" "$2"; }

# take_ports_lock: the lock the Linux tests take for the product's ports (TERNIL_PORTS_LOCK,
# default /tmp/ternil-tests.lock), waited for up to 15 minutes and held to the end; not when a
# process this one runs under holds it already (the build and the checks run under flock -o
# /tmp/ternil-tests.lock, and waiting for that holder would only time out).
ports_lock_file=${TERNIL_PORTS_LOCK:-/tmp/ternil-tests.lock}
take_ports_lock() {
    local lock=$ports_lock_file
    # Taken once: a second descriptor of the file would wait for this script's own lock.
    [ -n "${ports_lock:-}" ] && return 0
    held_above "$lock" && return 0
    exec {ports_lock}>"$lock"
    flock -w 900 "$ports_lock" || echo "note: $lock not had in 15 minutes; port 31416 may be in use"
}
held_above() { # held_above FILE: a process this one runs under holds a flock on FILE
    local inode holder pid
    inode=$(stat -c %i "$1" 2>/dev/null) || return 1
    for holder in $(awk -v inode="$inode" '$2 == "FLOCK" { n = split($6, id, ":"); if (id[n] == inode) print $5 }' /proc/locks); do
        pid=$BASHPID
        while [ "${pid:-0}" -gt 1 ]; do
            [ "$pid" = "$holder" ] && return 0
            pid=$(awk '$1 == "PPid:" { print $2 }' "/proc/$pid/status" 2>/dev/null)
        done
    done
    return 1
}
