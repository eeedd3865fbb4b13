# Who holds the relay's port 31416, as the program's PortOwner tells it under wine
# (portownerprobe.exe, a console probe built from the same unit, beside the program): the
# stand-in relay started as squatter.exe, a client connected to it found in the table and
# logged by it, then free; and the program's relay, whose client (the terminal in the tunnel)
# and the stand-in adb's device going change the tray icon's look, and which must end when the
# program is ended by taskkill /F. Runs after check_wine, on its X server and prefix.

probe_port() { "$wine" "$probe" 31416 2>>"$out/ports.log" | tr -d '\r'; }
wait_owner() { # wait_owner PATTERN SECONDS: sets owner to the probe's line once it matches
    local deadline=$((SECONDS + $2))
    while :; do
        owner=$(probe_port)
        [[ $owner =~ $1 ]] && return 0
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}
# windows_pid NAME: the Windows process id of the program of that file name (wine has no tasklist).
windows_pid() { "$wine" "$probe" --pid-of "$1" 2>>"$out/ports.log" | tr -d '\r'; }
# check_named WHAT PATTERN: the probe's line names the process, where wine tells it.
check_named() {
    if [[ $owner =~ ^0\ 0\ $ ]]; then
        # wine keeps a listening socket in its server process, so its table has no owner.
        echo "SKIP  PortOwner names $1: wine gives the listener table no owning process ($owner)"
    else
        check "PortOwner names $1 ($owner)" bash -c '[[ $1 =~ $2 ]]' _ "$owner" "$2"
    fi
}

# check_client RELAY-NAME: a client held on 31416 from Linux is the relay's, as the table tells it
# (with its owner, or from loopback where wine names none); gone once it closes.
check_client() {
    local relay client verdict
    relay=$(windows_pid "$1")
    exec {client}<>/dev/tcp/127.0.0.1/31416
    wait_until 25 0.2 client_seen "$relay"
    verdict=$("$wine" "$probe" --client 31416 "$relay" 2>>"$out/ports.log" | tr -d '\r')
    check "PortOwner finds a client connected to $1 (pid $relay) on 31416 ($verdict)" test "$verdict" = client
    check "$1 logs the client: 'TunnelServer: Client #0 connected'" \
        grep -q 'INFO TunnelServer: Client #0 connected' "$out/squatter.log"
    exec {client}>&-
    wait_until 25 0.2 absent client_seen "$relay"
    verdict=$("$wine" "$probe" --client 31416 "$relay" 2>>"$out/ports.log" | tr -d '\r')
    check "PortOwner finds no client once it has closed ($verdict)" test "$verdict" = none
}
client_seen() { "$wine" "$probe" --client 31416 "$1" >/dev/null 2>>"$out/ports.log"; }

# icon_pixels: a digest of the docked tray icon's pixels as the screen shows them.
icon_pixels() {
    local geometry
    geometry=$(xwininfo -id "$(tray_icon)" 2>/dev/null | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} END { if (w) printf "%dx%d+%d+%d", w, h, x, y }')
    [ -n "$geometry" ] && import -window root -crop "$geometry" rgba:- 2>/dev/null | md5sum | cut -d' ' -f1
}
icon_changed_from() { local now; now=$(icon_pixels); [ -n "$now" ] && [ "$now" != "$1" ]; }

# check_tray_look TEMP: the docked icon's look follows the state: a client held on the program's
# relay (the terminal in the tunnel) changes it, and so does the stand-in adb no longer answering
# as a device. Wine's listener table names no owner, so the program cannot tell its relay from a
# stranger there and shows «Порт 31416 занят» (a trouble look, like «Устройство не найдено»):
# the program's own log says when that is so.
check_tray_look() {
    local before connected client log state
    log=$(unix_path "$(windows_env LOCALAPPDATA "$out/ports.log")" "$out/ports.log")/TernilInternet/TernilInternet.log
    before=$(icon_pixels)
    if [ -z "$before" ]; then
        fail "the tray icon's pixels are read for the look check"
        return
    fi
    exec {client}<>/dev/tcp/127.0.0.1/31416
    sleep 2
    state=$(grep -a 'Состояние: ' "$log" 2>/dev/null | tail -n1)
    if [[ $state == *"Порт 31416 занят"* ]]; then
        echo "SKIP  the tray icon's look with the terminal in the tunnel and without a device: under wine the program shows «Порт 31416 занят» with a device (the listener table has no owner), a trouble look as without one (log: ${state#* Состояние: })"
        exec {client}>&-
        return
    fi
    wait_until 50 0.2 icon_changed_from "$before"
    connected=$(icon_pixels)
    import -window root "$out/tray-look-connected.png"
    check "the tray icon changes once the terminal is in the tunnel" test "$connected" != "$before"
    rm -f "$1/adb-device.txt"
    wait_until 50 0.2 icon_changed_from "$connected"
    import -window root "$out/tray-look-no-device.png"
    check "the tray icon changes when the stand-in adb stops answering as a device" icon_changed_from "$connected"
    exec {client}>&-
    : >"$1/adb-device.txt"
}

# check_wine_ports TOOLS OUTPUT
check_wine_ports() {
    local tools=$1 out=$2
    local probe owner squatter
    probe="$(dirname "$exe")/portownerprobe.exe"
    if [ ! -f "$probe" ]; then
        fail "portownerprobe.exe is built beside the program"
        return
    fi
    local temp_windows temp
    temp_windows=$(windows_env TEMP "$out/ports.log")
    temp=$(unix_path "$temp_windows" "$out/ports.log")

    # The port is the whole machine's: a Linux program on it (a test run) would stand in the way.
    owner=$(probe_port)
    if [ "$owner" != free ]; then
        fail "31416 is free before the port checks (held: $owner; run them when no test holds the port)"
        return
    fi

    # The stand-in relay under a name of its own, started here.
    cp "$tools/gnirehtet.exe" "$temp/squatter.exe"
    "$wine" "$temp/squatter.exe" relay >"$out/squatter.log" 2>&1 &
    squatter=$!
    pids+=($squatter)
    wait_owner '^[0-9]+ [0-9]+ ' 20
    check "PortOwner finds 31416 held while squatter.exe listens ($owner)" bash -c '[[ $1 =~ ^[0-9]+\ [0-9]+\  ]]' _ "$owner"
    check_named "the stand-in relay started as squatter.exe" '^[1-9][0-9]* [0-9]+ .*\\squatter\.exe$'
    check_client squatter.exe
    kill "$squatter" 2>/dev/null
    wait "$squatter" 2>/dev/null
    wait_owner '^free$' 10
    check "PortOwner finds 31416 free once squatter.exe has ended ($owner)" test "$owner" = free

    # A device attached (the stand-in's device mode): the program starts its relay; ended
    # by force, it must take the relay with it.
    : >"$temp/adb-device.txt"
    start_program >"$out/wine-ports.log" 2>&1 &
    pids+=($!)
    if ! wait_owner '^[0-9]+ [0-9]+ ' 60; then
        fail "the program's relay listens on 31416 with a device attached (probe: $owner)"
        tail -n 20 "$out/wine-ports.log"
        rm -f "$temp/adb-device.txt"
        return
    fi
    pass "the program's relay listens on 31416 with a device attached ($owner)"
    check_named "the program's relay" '^[1-9][0-9]* [1-9][0-9]* .*\\gnirehtet\.exe$'
    check_tray_look "$temp"
    local program started
    program=$(windows_pid "$(basename "$exe")")
    if [ -z "$program" ]; then
        fail "the program's process id is found (portownerprobe.exe --pid-of)"
        rm -f "$temp/adb-device.txt"
        return
    fi
    started=$SECONDS
    "$wine" taskkill /F /PID "$program" >>"$out/ports.log" 2>&1
    wait_owner '^free$' 10
    check "taskkill /F on the program (pid $program) ends its relay: 31416 free after $((SECONDS - started)) s ($owner)" \
        test "$owner" = free
    check "no gnirehtet.exe is left running" test -z "$(windows_pid gnirehtet.exe)"
    rm -f "$temp/adb-device.txt"
}
