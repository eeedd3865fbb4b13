# The 64-bit installer (around the 64-bit TernilInternet.exe) under wine64 on Xvfb with a tray
# host: what a silent deployment to many shops relies on. A silent install (files, shortcut,
# the Run value, the uninstall entry), the Run value's start in the tray, installing over a
# running copy (it ends with its relay, one copy started again), upgrades keeping or changing
# the autostart choice, and a silent uninstall that leaves nothing of ours; then a program file
# that another program holds open, which the installer and the uninstaller must not pass over.

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TernilInternet'

# reg_value KEY NAME: prints the value (a DWORD as a decimal number); fails when it is not there.
# reg export writes UTF-16, which keeps the Cyrillic name intact where wine's console would not.
reg_value() {
    local file=$out/export.reg try
    for try in 1 2 3; do
        rm -f "$file"
        "$wine" reg export "$1" "$("$wine" winepath -w "$file" 2>/dev/null | tr -d '\r')" /y >/dev/null 2>>"$out/reg.log" \
            && [ -s "$file" ] && break
    done
    [ -s "$file" ] || return 1
    $python "$checks/reg-value.py" "$file" "$2"
}

# prefix_processes NAME: the Linux process ids of the Windows program NAME in this prefix
# (the wine processes' command lines are Windows ones).
prefix_processes() {
    local proc pattern
    pattern='(^|[\\/])'${1//./\\.}'( |$)'
    for proc in /proc/[0-9]*; do
        tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -Eqi "$pattern" || continue
        tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && basename "$proc"
    done
}
our_copies() { prefix_processes TernilInternet.exe; }
relays() { prefix_processes gnirehtet.exe; }
icon_docked() { [ -n "$(tray_icon)" ]; }
adb_runs() { grep -c $'\treverse\t--list$' 2>/dev/null <"$temp/adb-runs.log" || true; }
one_copy() { [ "$(our_copies | wc -l)" -eq 1 ]; }
no_copy() { [ -z "$(our_copies)" ]; }
relays_running() { [ -n "$(relays)" ]; }

# in_tray WHAT: the running copy sits in the tray, window hidden, and polls adb.
in_tray() {
    local before after shown=false i
    wait_until 120 0.5 icon_docked
    check "$1: tray icon docked in the tray host" icon_docked
    before=$(adb_runs)
    for i in $(seq 10); do window_viewable && shown=true; sleep 0.5; done
    after=$(adb_runs)
    check "$1: window \"$title\" hidden throughout 5 s" test "$shown" = false
    check "$1: adb polled about once a second ($((after - before)) runs in 5 s)" \
        test $((after - before)) -ge 3 -a $((after - before)) -le 7
}

install() { # install WHAT ARGUMENTS...: a silent install, which must end with 0
    local what=$1 status
    shift
    "$wine" "$exe" /S "$@" >>"$out/wine.log" 2>&1
    status=$?
    check "$what: TernilInternetSetup.exe /S${*:+ $*} exits with 0 (exit code $status)" test "$status" -eq 0
}

# check_installer PREFIX OUTPUT PROGRAM: the installer $exe around PROGRAM.
check_installer() {
    local prefix=$1 out=$2 program=$3
    mkdir -p "$out"
    rm -f "$out"/*.png "$out"/*.log "$out"/*.reg
    wine_session "$prefix" "$out" 1024x768

    local temp localappdata appdata
    temp=$(unix_path "$(windows_env TEMP "$out/wine.log")" "$out/wine.log")
    localappdata=$(windows_env LOCALAPPDATA "$out/wine.log")
    appdata=$(unix_path "$(windows_env APPDATA "$out/wine.log")" "$out/wine.log")
    local instdir_win="$localappdata\\Programs\\TernilInternet"
    local instdir shortcut
    instdir=$(unix_path "$instdir_win" "$out/wine.log")
    shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Тернил.Интернет.lnk"
    if [ ! -d "$temp" ] || [ -z "$localappdata" ]; then
        fail "wine's %TEMP% ($temp) and %LOCALAPPDATA% ($localappdata) are known"
        return
    fi

    # What an earlier, interrupted run may have left.
    "$wineserver" -k 2>/dev/null
    rm -rf "$instdir" "$shortcut" "$temp"/adb-device.txt
    clear_tools "$temp"
    "$wine" reg delete "$uninstall_key" /f >/dev/null 2>&1
    "$wine" reg delete "$run_key" /v TernilInternet /f >/dev/null 2>&1

    echo "Installing with $exe under wine64 on $DISPLAY (prefix $prefix, folder $instdir_win)"
    install "first install"
    check "the program is installed, byte for byte ($instdir/TernilInternet.exe)" cmp -s "$program" "$instdir/TernilInternet.exe"
    check "the uninstaller is installed beside it" test -f "$instdir/uninstall.exe"
    check "the Start-menu shortcut is there ($shortcut)" test -f "$shortcut"
    local command
    command=$(reg_value "$run_key" TernilInternet)
    check "the Run value starts the installed program in the tray ($command)" \
        test "$command" = "\"$instdir_win\\TernilInternet.exe\" --tray"
    local name expected value entry size
    size=$(( ($(stat -c %s "$instdir/TernilInternet.exe") + $(stat -c %s "$instdir/uninstall.exe")) / 1024 ))
    for entry in "DisplayName=Тернил.Интернет" "DisplayVersion=5.0.1" "Publisher=Ternil" \
            "DisplayIcon=$instdir_win\\TernilInternet.exe,0" "InstallLocation=$instdir_win" \
            "UninstallString=\"$instdir_win\\uninstall.exe\"" "QuietUninstallString=\"$instdir_win\\uninstall.exe\" /S"; do
        name=${entry%%=*}
        expected=${entry#*=}
        value=$(reg_value "$uninstall_key" "$name")
        check "uninstall entry $name = $expected${value:+ (read: $value)}" test "$value" = "$expected"
    done
    value=$(reg_value "$uninstall_key" EstimatedSize)
    check "uninstall entry EstimatedSize is the two files' size, $size KiB (read: $value)" \
        test "${value:-0}" -ge $((size - 2)) -a "${value:-0}" -le $((size + 2))
    check "a first install starts no copy" test -z "$(our_copies)"

    # As Windows does at sign-in: the Run value's command, the program and its one argument.
    local path arguments
    path=${command#\"}
    path=${path%%\"*}
    arguments=${command##*\" }
    (cd / && exec "$wine" "$path" $arguments) >"$out/wine-run-value.log" 2>&1 &
    local first=$!
    in_tray "started by the Run value"
    import -window root "$out/run-value-start.png"

    # A device for the stand-in adb, so that the running copy starts its relay, which must end
    # with it. The relay listens on the product's port: the Linux tests keep off it meanwhile.
    take_ports_lock
    : >"$temp/adb-device.txt"
    wait_until 60 0.25 relays_running
    local relay
    relay=$(relays | xargs)
    check "with a device attached, the running copy's relay runs (processes: $relay)" test -n "$relay"

    install "install over the running copy"
    wait_until 40 0.25 ended "$first"
    check "the running copy has ended" ended "$first"
    wait "$first" 2>/dev/null
    # Wine takes a moment to take down the Linux process of a Windows process that has ended.
    relay_alive() { local pid; for pid in $relay; do kill -0 "$pid" 2>/dev/null && return 0; done; return 1; }
    wait_until 20 0.25 absent relay_alive
    check "its relay ended with it" absent relay_alive
    rm -f "$temp/adb-device.txt"
    wait_until 80 0.25 one_copy
    check "exactly one copy runs afterwards (processes: $(our_copies | xargs))" one_copy
    check "it is the installed program started in the tray" bash -c \
        'tr "\0" " " </proc/$1/cmdline | grep -qF "TernilInternet.exe --tray"' _ "$(our_copies | head -n1)"
    in_tray "started again by the installer"
    check "the upgrade kept start at sign-in" present reg_value "$run_key" TernilInternet

    install "upgrade unticking start at sign-in" /NOAUTOSTART
    check "/NOAUTOSTART removed the Run value" absent reg_value "$run_key" TernilInternet
    install "upgrade without a switch"
    check "the upgrade kept start at sign-in off" absent reg_value "$run_key" TernilInternet
    install "upgrade with /AUTOSTART" /AUTOSTART
    check "/AUTOSTART brought the Run value back" present reg_value "$run_key" TernilInternet
    wait_until 80 0.25 one_copy
    check "after three more upgrades exactly one copy runs (processes: $(our_copies | xargs))" one_copy

    : >"$temp/adb-device.txt"
    wait_until 60 0.25 relays_running
    check "before the removal, the running copy's relay runs (processes: $(relays | xargs))" test -n "$(relays)"

    # The quiet-uninstall command as "Apps & features" and deployment tools run it. The
    # uninstaller hands over to a copy of itself in %TEMP% and returns at once.
    command=$(reg_value "$uninstall_key" QuietUninstallString)
    path=${command#\"}
    path=${path%%\"*}
    "$wine" "$path" /S >>"$out/wine.log" 2>&1
    wait_until 120 0.25 removed "$instdir"
    wait_until 40 0.25 no_copy
    check "silent uninstall: no copy runs" test -z "$(our_copies)"
    check "silent uninstall: no relay runs" test -z "$(relays)"
    rm -f "$temp/adb-device.txt"
    check "silent uninstall: the program's folder is gone ($(ls -A "$instdir" 2>/dev/null | xargs))" test ! -e "$instdir"
    check "silent uninstall: the shortcut is gone" test ! -e "$shortcut"
    check "silent uninstall: the Run value is gone" absent reg_value "$run_key" TernilInternet
    check "silent uninstall: the uninstall entry is gone" bash -c \
        '! "$1" reg query "$2" >/dev/null 2>&1' _ "$wine" "$uninstall_key"

    check_busy_program_file
}
# removed FOLDER: the folder and the uninstall entry are gone.
removed() { [ ! -e "$1" ] && ! reg_value "$uninstall_key" DisplayName >/dev/null; }

# check_busy_program_file: the program file held open by another program (holdfile.exe, as a
# copy that the quit event does not reach holds it): the installer and the uninstaller stop
# with exit code 3 and change nothing; once it is free, both work. Called by check_installer
# after its silent uninstall, in its scope (program, instdir, instdir_win, shortcut, out).
check_busy_program_file() {
    local holder hold status
    holder=$(dirname "$(dirname "$program")")/wine-check-tools/holdfile.exe
    hold_program() {
        "$wine" "$holder" "$instdir_win\\TernilInternet.exe" >"$out/holdfile.log" 2>&1 &
        hold=$!
        pids+=($hold)
        wait_until 40 0.25 grep -q '^held' "$out/holdfile.log"
    }
    release_program() { kill "$hold" 2>/dev/null; wait "$hold" 2>/dev/null; }
    says_version() { [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$1" ]; }
    all_written() {
        [ -f "$instdir/uninstall.exe" ] && [ -f "$shortcut" ] && present reg_value "$run_key" TernilInternet \
            && says_version 5.0.1
    }
    all_removed() {
        [ ! -e "$instdir" ] && [ ! -e "$shortcut" ] && absent reg_value "$run_key" TernilInternet \
            && absent reg_value "$uninstall_key" DisplayName
    }
    uninstaller_copy_ended() { [ -z "$(prefix_processes Un_A.exe)" ]; }
    # uninstall ARGUMENTS...: uninstall.exe /S, waiting for the copy it may hand over to.
    uninstall() {
        "$wine" "$instdir/uninstall.exe" /S "$@" >>"$out/wine.log" 2>&1
        status=$?
        wait_until 80 0.25 uninstaller_copy_ended
    }

    install "before the busy-file checks"
    # An older version in place: another program file, its entry saying 4.9.9, without start at
    # sign-in, uninstaller or shortcut. An install that went on would write them all (/AUTOSTART).
    printf 'older' >>"$instdir/TernilInternet.exe"
    cp "$instdir/TernilInternet.exe" "$out/older.exe"
    rm -f "$instdir/uninstall.exe" "$shortcut"
    "$wine" reg add "$uninstall_key" /v DisplayVersion /d 4.9.9 /f >/dev/null 2>&1
    "$wine" reg delete "$run_key" /v TernilInternet /f >/dev/null 2>&1
    if ! hold_program; then
        fail "holdfile.exe holds the installed program file ($(head -c 200 "$out/holdfile.log"))"
        return
    fi
    "$wine" "$exe" /S /AUTOSTART >>"$out/wine.log" 2>&1
    status=$?
    check "program file held: TernilInternetSetup.exe /S /AUTOSTART exits with 3 (exit code $status)" test "$status" -eq 3
    check "program file held: the older program is left as it was" cmp -s "$out/older.exe" "$instdir/TernilInternet.exe"
    check "program file held: no uninstaller or shortcut is written" test ! -e "$instdir/uninstall.exe" -a ! -e "$shortcut"
    check "program file held: no Run value is written" absent reg_value "$run_key" TernilInternet
    check "program file held: the uninstall entry still says 4.9.9 (read: $(reg_value "$uninstall_key" DisplayVersion))" \
        says_version 4.9.9
    release_program
    install "once the program file is free" /AUTOSTART
    check "once free: the program is replaced, byte for byte" cmp -s "$program" "$instdir/TernilInternet.exe"
    check "once free: the uninstaller, shortcut and Run value are written, the entry says 5.0.1" all_written

    # Removal. Run in place (_?=), the uninstaller tells the outcome; the quiet-uninstall command
    # hands over to a copy of itself in %TEMP% and returns 0 at once.
    hold_program
    local how
    for how in "uninstall.exe /S _?=<folder>" "the quiet-uninstall command"; do
        if [ "$how" = "the quiet-uninstall command" ]; then
            uninstall
        else
            uninstall "_?=$instdir_win"
            check "program file held: $how exits with 3 (exit code $status)" test "$status" -eq 3
        fi
        check "program file held, $how: the program is left" cmp -s "$program" "$instdir/TernilInternet.exe"
        check "program file held, $how: the uninstaller, shortcut, Run value and entry are left" all_written
    done
    release_program
    uninstall
    check "once free: the quiet-uninstall command removes the folder, shortcut, Run value and entry" all_removed
}
