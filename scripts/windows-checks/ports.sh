# Who holds the relay's port 31416, as the program's PortOwner tells it under wine
# (portownerprobe.exe, a console probe built from the same unit, beside the program): the
# stand-in relay started as squatter.exe, a client connected to it found in the table and
# logged by it with CR LF, then free; and the program's relay, which must end when the program
# is ended by taskkill /F. Runs after check_wine, on its X server and prefix.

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
# (with its owner, or from loopback where wine names none); gone once it closes. The relay's
# line for it ends in CR LF, as Windows' text-mode standard output writes it.
check_client() {
    local relay client verdict
    relay=$(windows_pid "$1")
    exec {client}<>/dev/tcp/127.0.0.1/31416
    wait_until 25 0.2 client_seen "$relay"
    verdict=$(port_probe --client 31416 "$relay")
    check "PortOwner finds a client connected to $1 (pid $relay) on 31416 ($verdict)" test "$verdict" = client
    check "$1 logs the client: 'TunnelServer: Client #0 connected<CR><LF>'" \
        grep -q $'INFO TunnelServer: Client #0 connected\r$' "$out/squatter.log"
    exec {client}>&-
    wait_until 25 0.2 absent client_seen "$relay"
    verdict=$(port_probe --client 31416 "$relay")
    check "PortOwner finds no client once it has closed ($verdict)" test "$verdict" = none
}
client_seen() { port_probe --client 31416 "$1" >/dev/null; }

# check_wine_ports TOOLS OUTPUT
check_wine_ports() {
    local tools=$1 out=$2
    local owner squatter
    if [ ! -f "$(dirname "$exe")/portownerprobe.exe" ]; then
        fail "portownerprobe.exe is built beside the program"
        return
    fi
    local temp_windows temp
    temp_windows=$(windows_env TEMP "$out/ports.log")
    temp=$(unix_path "$temp_windows" "$out/ports.log")

    # The port is the whole machine's: a Linux program on it (a test run) would stand in the way.
    take_ports_lock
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
        standin_forget "$temp"
        return
    fi
    pass "the program's relay listens on 31416 with a device attached ($owner)"
    check_named "the program's relay" '^[1-9][0-9]* [1-9][0-9]* .*\\gnirehtet\.exe$'
    local program started
    program=$(windows_pid "$(basename "$exe")")
    if [ -z "$program" ]; then
        fail "the program's process id is found (portownerprobe.exe --pid-of)"
        standin_forget "$temp"
        return
    fi
    started=$SECONDS
    "$wine" taskkill /F /PID "$program" >>"$out/ports.log" 2>&1
    wait_owner '^free$' 10
    check "taskkill /F on the program (pid $program) ends its relay: 31416 free after $((SECONDS - started)) s ($owner)" \
        test "$owner" = free
    check "no gnirehtet.exe is left running" test -z "$(windows_pid gnirehtet.exe)"
    standin_forget "$temp"
}
