# The 64-bit program under wine64 on Xvfb with a tray host: its window and title, the four
# tools written into wine's %TEMP%, the stand-in adb polled once a second and its device
# tracker run once, the PC's internet read from the Network List Manager (the program's
# log), «Устройство не найдено» on screen, the tray icon and its menu, «Свернуть», a second
# start showing the hidden window, «Выход», and a start after a copy was ended by force with
# its wine session. The later wine checks (display.sh, ports.sh) run on the X
# server and prefix set up here.
# Wine cannot run a 32-bit program without wine32, so the run uses the 64-bit build of the
# same sources with 64-bit stand-ins.

reads_network_list() { [[ $1 == *" — Network List Manager: "* && $1 != *"ошибка"* ]]; }

check_wine() {
    local prefix=$1 out=$2 tools=$3
    mkdir -p "$out"
    rm -f "$out"/*.png "$out"/*.log
    wine_session "$prefix" "$out" 1600x1200
    # Qt's TempLocation is Windows' %TEMP% (wine 8: C:\users\<user>\Temp).
    local temp_windows temp
    temp_windows=$(windows_env TEMP "$out/wineboot.log")
    temp=$(unix_path "$temp_windows" "$out/wineboot.log")
    if [ -z "$temp_windows" ] || [ ! -d "$temp" ]; then
        fail "wine's temporary folder ('$temp_windows' -> '$temp') exists; wine said:"
        tail -n 20 "$out/wineboot.log" 2>/dev/null
        return
    fi
    clear_tools "$temp"

    echo "Running $exe under wine64 on $DISPLAY (prefix $prefix, %TEMP% $temp_windows = $temp)"
    start_program >"$out/wine.log" 2>&1 &
    pids+=($!)
    local app=$!

    local tree="" i
    for i in $(seq 120); do
        tree=$(xwininfo -root -tree 2>/dev/null)
        grep -qF "\"$title\"" <<<"$tree" && break
        kill -0 "$app" 2>/dev/null || break
        sleep 0.5
    done
    if grep -qF "\"$title\"" <<<"$tree"; then
        pass "window \"$title\" appears ($(grep -F "\"$title\"" <<<"$tree" | head -n1 | sed 's/^ *//'))"
    else
        fail "window \"$title\" appears; wine said:"
        tail -n 20 "$out/wine.log"
        return
    fi

    local missing
    wait_until 40 0.25 tools_written "$tools" "$temp"
    missing=$(missing_tools "$tools" "$temp")
    check "the four tools written into wine's temporary folder, byte for byte${missing:+ (missing or different:$missing)}" \
        test -z "$missing"

    sleep 2
    local before after
    before=$(wc -l <"$temp/adb-runs.log" 2>/dev/null || echo 0)
    sleep 5
    after=$(wc -l <"$temp/adb-runs.log" 2>/dev/null || echo 0)
    cp "$temp/adb-runs.log" "$out/adb-runs.log" 2>/dev/null
    local runs=$((after - before))
    check "stand-in adb runs about once a second: $runs runs in 5 s ($(tail -n1 "$out/adb-runs.log" 2>/dev/null))" \
        test "$runs" -ge 3 -a "$runs" -le 7
    if [ "$runs" -lt 3 ]; then tail -n 20 "$out/wine.log"; fi
    check "the device tracker (adb track-devices) runs once, beside the checks" \
        test "$(grep -c $'\ttrack-devices$' "$out/adb-runs.log" 2>/dev/null)" -eq 1

    # The PC's internet from the Network List Manager, read at every check and logged when it
    # changes: the first line says what wine's netprofm.dll answers.
    local log internet
    log=$(unix_path "$(windows_env LOCALAPPDATA "$out/wineboot.log")" "$out/wineboot.log")/TernilInternet/TernilInternet.log
    internet=$(grep -a 'Интернет компьютера: ' "$log" 2>/dev/null | head -n1)
    check "the Network List Manager read without error (log: ${internet#* Интернет компьютера: })" \
        reads_network_list "$internet"

    import -window root "$out/window.png"
    check "the shown state is «Устройство не найдено» (error picture on screen; look at $out/window.png)" \
        shows_picture "$out/window.png" "$images/error.png"

    # The tray: wine docks the icon into trayer; a right click must open the menu.
    local tray icon
    tray=$(tray_host)
    icon=$(tray_icon)
    if [ -z "$icon" ]; then
        fail "tray icon docked in the tray host; windows under the tray host, then wine's output:"
        xwininfo -tree -id "${tray:-root}" 2>&1 | head -n 20
        tail -n 20 "$out/wine.log"
        return
    fi
    pass "tray icon docked in the tray host (window $icon)"

    local menu x y width height
    if ! open_menu; then
        import -window root "$out/tray-menu.png"
        fail "a right click on the tray icon opens the menu (no new window shown; see $out/tray-menu.png)"
        return
    fi
    import -window root "$out/tray-menu.png"
    pass "a right click on the tray icon opens the menu (window $menu; look at $out/tray-menu.png)"

    # Hidden to the tray, then started again: the second start shows the first window and ends.
    click_item 1
    wait_until 20 0.25 absent window_viewable
    if window_viewable; then
        fail "«Свернуть» hides the window"
    else
        pass "«Свернуть» hides the window"
        start_program >"$out/wine-second.log" 2>&1 &
        check_second_start $! "a second start ends" "a second start exits with 0"
        wait_until 20 0.25 window_viewable
        import -window root "$out/second-start.png"
        check "the second start makes the first window visible again (look at $out/second-start.png)" window_viewable
        check "the first copy still runs" kill -0 "$app"
    fi

    # «Выход» is the last of the three items: clicking it must end the program.
    if ! open_menu; then
        fail "the tray menu opens again for «Выход»"
        return
    fi
    click_item 5
    wait_until 40 0.25 ended "$app"
    if kill -0 "$app" 2>/dev/null; then
        fail "«Выход» in the tray menu ends the program (still running after 10 s)"
    else
        wait "$app"
        pass "«Выход» in the tray menu ends the program (exit code $?)"
    fi

    check_start_after_forced_end
}

# A copy ended by force with its whole wine session (as the Task Manager, a crash or a power
# cut would end it) leaves nothing that keeps the next start from coming up; wine hands out
# the same process ids again after such a restart.
check_start_after_forced_end() {
    local attempt copy i
    for attempt in 1 2; do
        start_program >"$out/wine-forced-$attempt.log" 2>&1 &
        copy=$!
        for i in $(seq 60); do window_viewable && break; kill -0 "$copy" 2>/dev/null || break; sleep 0.5; done
        if [ "$attempt" -eq 1 ]; then
            window_viewable || { fail "a copy comes up before it is ended by force"; return; }
        else
            check "a start after the previous copy was ended with its wine session comes up" window_viewable
        fi
        "$wineserver" -k 2>/dev/null
        wait "$copy" 2>/dev/null
    done
}
