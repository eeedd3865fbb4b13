# The connected path under wine: the 64-bit program with the stand-in adb's device mode and a
# client held on 31416 from here (the terminal in the tunnel). «Интернет подключен» in its log
# and on screen, a check started at once by the relay's client line (CR LF, through the
# program's pipe), the tray icon's connected look and its changes when the client closes and
# when the device goes, a forward put back, one notification at a loss and one at the return
# while hidden in the tray, and at «Выход» the rule removed and the relay ended. Runs after
# check_wine, on its X server and prefix.

# icon_pixels: a digest of the docked tray icon's pixels as the screen shows them.
icon_pixels() { [ -n "$(icon_geometry)" ] && import -window root -crop "$(icon_geometry)" rgba:- 2>/dev/null | md5sum | cut -d' ' -f1; }
icon_geometry() {
    xwininfo -id "$(tray_icon)" 2>/dev/null | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} END { if (w) printf "%dx%d+%d+%d", w, h, x, y }'
}
icon_changed_from() { local now; now=$(icon_pixels); [ -n "$now" ] && [ "$now" != "$1" ]; }
# icon_shows PICTURE SCREENSHOT: the docked icon, cut from the screen into SCREENSHOT, shows the picture.
icon_shows() { import -window root -crop "$(icon_geometry)" "$2" 2>/dev/null && shows_picture "$2" "$1" >/dev/null; }

# What the program logged since this check began.
log_since() { tail -c +$((log_start + 1)) "$log" 2>/dev/null; }
logged_state() { log_since | grep -a 'Состояние: ' | tail -n1 | sed 's/^.* Состояние: //'; }
state_is() { [[ $(logged_state) == "$1"* ]]; }
notifications() { log_since | grep -a 'Уведомление: ' | sed 's/^.* Уведомление: //'; }
told() { [ "$(notifications | wc -l)" -ge "$1" ]; }

standin() { "$wine" "$temp/adb.exe" "$@" 2>>"$out/connected.log" | tr -d '\r'; }
rule_listed() { standin reverse --list | grep -qx '(reverse) localabstract:gnirehtet tcp:31416'; }
# rule_kept: the stand-in keeps the rule, read without a run of it (its runs are what the checks count).
rule_kept() { grep -q '^localabstract:gnirehtet tcp:31416 ' "$temp/adb-reverse.txt" 2>/dev/null; }
# forward_there PORT: the stand-in lists the forward and something listens on its port.
forward_there() { standin forward --list | grep -qx "standin tcp:$1 tcp:$1" && [ "$(probe_port "$1")" != free ]; }
forwards_there() { forward_there 54345 && forward_there 54346 && forward_there 54347; }
now_ms() { date +%s%3N; }
connect_client() { exec {client}<>/dev/tcp/127.0.0.1/31416; }
close_client() { exec {client}>&-; }

# check_wine_connected OUTPUT
check_wine_connected() {
    local out=$1 temp log log_start app client icon menu x y width height connected
    take_ports_lock
    temp=$(unix_path "$(windows_env TEMP "$out/connected.log")" "$out/connected.log")
    log=$(unix_path "$(windows_env LOCALAPPDATA "$out/connected.log")" "$out/connected.log")/TernilInternet/TernilInternet.log
    log_start=$(stat -c %s "$log" 2>/dev/null || echo 0)
    standin_forget "$temp"
    local owner
    owner=$(probe_port)
    if [ "$owner" != free ]; then
        fail "31416 is free before the connected checks (held: $owner)"
        return
    fi

    : >"$temp/adb-device.txt"
    start_program >"$out/wine-connected.log" 2>&1 &
    app=$!
    pids+=($app)
    # The rule is set only for a relay of ours that listens.
    if ! wait_until 240 0.25 rule_kept; then
        fail "with a device attached the program sets its rule on our listening relay (log: $(logged_state))"
        tail -n 20 "$out/wine-connected.log"
        end_program "$app"
        standin_forget "$temp"
        return
    fi

    # The terminal comes in just after a check, so that the one its line starts is told from the poll's.
    wait_poll_begun "$temp/adb-runs.log"
    local came
    came=$(date +%H:%M:%S.%3N)
    connect_client
    wait_until 50 0.2 state_is "Интернет подключен"
    check "the program's log says «Интернет подключен» with the terminal in the tunnel (log: $(logged_state))" \
        state_is "Интернет подключен"
    # The line may come while a check runs, whose end asks for the next: the live log is read
    # until that list is written, then kept as judged.
    $python "$checks/adb-runs.py" at-once "$temp/adb-runs.log" "$came" \
        "the relay's 'Client #0 connected' line (CR LF, read from its pipe)"
    failures=$((failures + $?))
    cp "$temp/adb-runs.log" "$out/adb-runs-connected.log"
    sleep 1
    import -window root "$out/connected.png"
    check "the window shows the connected picture (success.png on screen; look at $out/connected.png)" \
        shows_picture "$out/connected.png" "$images/success.png"
    icon=$(tray_icon)
    connected=$(icon_pixels)
    check "the docked tray icon has the connected look (tray-connected.png; look at $out/tray-connected.png)" \
        icon_shows "$images/tray-connected.png" "$out/tray-connected.png"

    # Another tool takes a forward away: the next checks that find the tunnel up set it again.
    wait_until 40 0.25 forwards_there
    check "the three forwards (54345-54347) are listed by the stand-in and listened on" forwards_there
    local removed back=no
    standin forward --remove tcp:54346 >/dev/null
    removed=$(now_ms)
    wait_until 80 0.1 forward_there 54346 && back=yes
    removed=$(($(now_ms) - removed))
    check "a forward removed from the stand-in's list (tcp:54346) is set again within 6 s (set again: $back, after $removed ms)" \
        test "$back" = yes -a "$removed" -le 6000

    close_client
    wait_until 50 0.2 icon_changed_from "$connected"
    import -window root "$out/tray-look-no-client.png"
    check "the tray icon changes when the client closes (log: $(logged_state))" icon_changed_from "$connected"
    connect_client
    # The picture, not the pixels seen before: the tray host may draw the icon's surroundings anew.
    wait_until 50 0.2 icon_shows "$images/tray-connected.png" "$out/tray-connected-again.png"
    check "the tray icon has the connected look again once the client is back (log: $(logged_state))" \
        icon_shows "$images/tray-connected.png" "$out/tray-connected-again.png"
    rm -f "$temp/adb-device.txt"
    wait_until 50 0.2 icon_changed_from "$connected"
    import -window root "$out/tray-look-no-device.png"
    check "the tray icon changes when the stand-in adb stops answering as a device (log: $(logged_state))" \
        icon_changed_from "$connected"
    : >"$temp/adb-device.txt"
    wait_until 50 0.2 state_is "Интернет подключен"

    # Hidden in the tray: a loss is told once, no sooner than 3 s after it (setting up, not
    # yet a loss, is told only once the terminal's wait is over), and so is the return, no
    # sooner than 30 s after the message before.
    if open_menu; then click_item 1; fi
    wait_until 20 0.25 absent window_viewable
    if window_viewable || ! state_is "Интернет подключен"; then
        fail "hidden in the tray («Свернуть») while connected, for the notifications (log: $(logged_state))"
    else
        local before lost since gone
        before=$(notifications | wc -l)
        close_client
        gone=$(now_ms)
        wait_until 100 0.2 told $((before + 1))
        gone=$(($(now_ms) - gone))
        sleep 1
        lost=$(notifications | tail -n +$((before + 1)) | paste -sd '|')
        connect_client
        wait_until 200 0.25 told $((before + 2))
        since=$(notifications | tail -n +$((before + 1)) | paste -sd '|')
        check "hidden in the tray, the client gone makes one notification, after over 3 s (after $gone ms: ${lost:-none})" \
            test -n "$lost" -a "${lost//|/}" = "$lost" -a "$gone" -gt 3000
        check "its return makes another, «Интернет подключен» (since hiding: ${since:-none})" \
            test "$since" = "$lost|Интернет подключен"
    fi

    # «Выход» takes the rule away and ends the relay with the program.
    local removals
    removals=$(grep -c $'\treverse\t--remove\tlocalabstract:gnirehtet$' "$temp/adb-runs.log")
    if open_menu; then click_item 5; fi
    wait_until 40 0.25 ended "$app"
    if ! ended "$app"; then
        fail "«Выход» in the tray menu ends the program (still running after 10 s)"
        end_program "$app"
    fi
    check "at «Выход» the stand-in ran 'reverse --remove localabstract:gnirehtet' and lists no rule" \
        test "$(grep -c $'\treverse\t--remove\tlocalabstract:gnirehtet$' "$temp/adb-runs.log")" -gt "$removals" \
        -a -z "$(rule_listed && echo listed)"
    wait_owner '^free$' 10
    check "at «Выход» the relay ends: 31416 free ($owner), no gnirehtet.exe running" \
        test "$owner" = free -a -z "$(windows_pid gnirehtet.exe)"
    close_client
    cp "$temp/adb-runs.log" "$out/adb-runs-connected.log"
    standin_forget "$temp"
}
