# Display scale and a Cyrillic user folder under wine, on check_wine's X server and prefix:
# the window's size at 96, 144 and 192 DPI (LogPixels) with the @2x picture at 192; a run
# whose %TEMP% is in a user folder with Cyrillic letters and a space (the tools written and
# run from there, the state shown, the tray icon's tool tip, a second start). Registry
# values changed here are put back.

# program_comes_up LOG: starts the program (its process id in the caller's app) and waits up to
# 30 s for its window (in the caller's window).
program_comes_up() {
    local i
    start_program >"$1" 2>&1 &
    app=$!
    window=""
    for i in $(seq 60); do window=$(program_window) && return 0; sleep 0.5; done
    return 1
}

# set_log_pixels DPI|"": Windows' display scale for programs started from now on ("" removes it).
set_log_pixels() {
    if [ -n "$1" ]; then
        "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
    else
        "$wine" reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1
    fi
    # Wine reads it when its server starts.
    "$wineserver" -k 2>/dev/null
    "$wineserver" -w 2>/dev/null
}

# check_wine_scale OUTPUT: the program at 96, 144 and 192 DPI, its window's size and a screenshot each.
check_wine_scale() {
    local out=$1 saved entry dpi want_width want_height
    saved=$("$wine" reg query 'HKCU\Control Panel\Desktop' /v LogPixels 2>/dev/null | tr -d '\r' \
            | awk '$1 == "LogPixels" { print $3 }')
    [ -n "$saved" ] && saved=$((saved))
    for entry in "96 600 268" "144 900 402" "192 1200 536"; do
        read -r dpi want_width want_height <<<"$entry"
        set_log_pixels "$dpi"
        local app window
        if ! program_comes_up "$out/wine-${dpi}dpi.log"; then
            fail "$dpi DPI: the window appears"
            tail -n 20 "$out/wine-${dpi}dpi.log"
            end_program "$app"
            continue
        fi
        sleep 3
        local width height
        eval "$(xwininfo -id "$window" | awk '/Width:/ {print "width=" $NF} /Height:/ {print "height=" $NF}')"
        import -window "$window" "$out/window-${dpi}dpi.png"
        # With no window manager wine draws no frame: the X window is the client area.
        check "$dpi DPI (LogPixels): the window is ${want_width}x$want_height device pixels within a few (${width}x$height; look at $out/window-${dpi}dpi.png)" \
            test $((width - want_width)) -ge -3 -a $((width - want_width)) -le 3 \
                 -a $((height - want_height)) -ge -3 -a $((height - want_height)) -le 3
        if [ "$dpi" = 192 ]; then
            check "192 DPI: the state picture is drawn from error@2x.png" \
                shows_picture "$out/window-192dpi.png" "$images/error@2x.png"
        fi
        end_program "$app"
    done
    set_log_pixels "$saved"
}

# check_wine_tool_tip OUTPUT EXPECTED: the tray icon's tool tip, shown under the mouse and read
# back from wine's tool tip window (tools/wine-check/tooltiptext.c, built beside the stand-ins).
check_wine_tool_tip() {
    local out=$1 expected=$2 icon tip reader
    reader=$(dirname "$(dirname "$exe")")/wine-check-tools/tooltiptext.exe
    icon=$(tray_icon)
    if [ -z "$icon" ] || [ ! -f "$reader" ]; then
        fail "the tray icon's tool tip can be read (icon window '${icon}', $reader)"
        return
    fi
    xdotool mousemove --window "$icon" 8 8 sleep 0.3 mousemove --window "$icon" 10 10
    sleep 1.5
    import -window root "$out/tool-tip.png"
    tip=$("$wine" "$reader" 2>/dev/null | tr -d '\r')
    xdotool mousemove 0 0
    check "the tray icon's tool tip reads «$expected» (read back: «$tip»; look at $out/tool-tip.png)" \
        test "$tip" = "$expected"
}

# user_temp TEMP TMP: the user's %TEMP% and %TMP%, values of HKCU\Environment that wine takes
# from there too; an empty one is removed.
user_temp() {
    local name value
    for name in TEMP TMP; do
        [ "$name" = TEMP ] && value=$1 || value=$2
        if [ -n "$value" ]; then
            "$wine" reg add 'HKCU\Environment' /v "$name" /t REG_SZ /d "$value" /f >/dev/null 2>&1
        else
            "$wine" reg delete 'HKCU\Environment' /v "$name" /f >/dev/null 2>&1
        fi
    done
}
saved_user_temp() { # saved_user_temp NAME: its value now, empty when there is none
    "$wine" reg query 'HKCU\Environment' /v "$1" 2>/dev/null | tr -d '\r' \
        | awk -v name="$1" '$1 == name { sub("^ *" name " +REG_[A-Z_]+ +", ""); print }'
}

# check_wine_user_folder OUTPUT TOOLS: a user folder with Cyrillic letters and a space, as on
# shop PCs: %TEMP% there, the tools written and run from there, the state shown, the tray
# icon's tool tip, a second start.
check_wine_user_folder() {
    local out=$1 tools=$2
    local temp_windows='C:\users\Иван Петров\AppData\Local\Temp'
    local temp
    temp=$(unix_path "$temp_windows" /dev/null)
    mkdir -p "$temp" && clear_tools "$temp"
    local saved_temp saved_tmp
    saved_temp=$(saved_user_temp TEMP)
    saved_tmp=$(saved_user_temp TMP)
    user_temp "$temp_windows" "$temp_windows"
    # shellcheck disable=SC2064
    trap "user_temp '$saved_temp' '$saved_tmp'; finish" EXIT
    local app window
    if ! program_comes_up "$out/wine-user-folder.log"; then
        fail "with %TEMP% $temp_windows: the window appears"
        tail -n 20 "$out/wine-user-folder.log"
        end_program "$app"
        user_temp "$saved_temp" "$saved_tmp"
        trap finish EXIT
        return
    fi
    pass "with %TEMP% $temp_windows: the window appears"
    local missing
    wait_until 40 0.25 tools_written "$tools" "$temp"
    missing=$(missing_tools "$tools" "$temp")
    check "the four tools written into $temp_windows, byte for byte${missing:+ (missing or different:$missing)}" \
        test -z "$missing"
    sleep 3
    cp "$temp/adb-runs.log" "$out/adb-runs-user-folder.log" 2>/dev/null
    # Each line: the time, then the DLLs found, its own path and each argument after a tab.
    local self runs
    self=$(printf 'dlls=2\t%s\\adb.exe' "$temp_windows")
    runs=$(cut -d' ' -f2- "$out/adb-runs-user-folder.log" 2>/dev/null | sort | uniq -c | sed 's/^ *//')
    echo "$runs" | tr '\t' '|' | sed 's/^/      /'
    # The version run beside the checks (the adb server's own version, asked of our adb) is left out.
    check "adb ran from there, its path and arguments intact: only \"$(tr '\t' '|' <<<"$self")|\" with \"reverse|--list\" (twice or more), \"start-server\" and \"track-devices\"" \
        bash -c 'lines=$(cut -d" " -f2- <<<"$1" | grep -v "	version$" | sort -u)
                 [ "$lines" = "$(printf "%s\t%s\n" "$2" "reverse	--list" "$2" start-server "$2" track-devices | sort)" ] \
                 && [ "$(grep -F "reverse	--list" <<<"$1" | cut -d" " -f1)" -ge 2 ]' _ "$runs" "$self"
    import -window root "$out/user-folder.png"
    check "the shown state is «Устройство не найдено» (look at $out/user-folder.png)" \
        shows_picture "$out/user-folder.png" "$images/error.png"

    check_wine_tool_tip "$out" "Тернил.Интернет — Устройство не найдено"

    start_program >"$out/wine-user-folder-second.log" 2>&1 &
    check_second_start $! "a second start with the same %TEMP% ends" \
        "a second start with the same %TEMP% finds the running copy and exits with 0"
    check "the first copy's window is still there" program_window
    end_program "$app"
    user_temp "$saved_temp" "$saved_tmp"
    trap finish EXIT
}
