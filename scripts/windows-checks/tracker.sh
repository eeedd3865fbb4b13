# The device tracker against adb's reports as the real adb gives them on Windows: the stand-in's
# track-devices reports with CR LF line ends, at its start and at each change of adb-device.txt
# beside it. Three changes (the device comes, changes, goes) must each start a check at once,
# and the one tracker must run throughout: a reader out of step with the reports kills it, and
# the next check starts another. Runs after check_wine, on its X server and prefix; the check
# for the device starts the relay on the product's port.

larger_than() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt "$2" ]; } # larger_than FILE BYTES

# check_wine_tracker TOOLS OUTPUT
check_wine_tracker() {
    local tools=$1 out=$2 temp change app tracker
    # The stand-in's own reports, as the reader of its pipe gets them, from a copy of its own.
    rm -rf "$out/tracker-standin"
    mkdir -p "$out/tracker-standin"
    cp "$tools/adb.exe" "$tools/AdbWinApi.dll" "$tools/AdbWinUsbApi.dll" "$out/tracker-standin/"
    "$wine" "$out/tracker-standin/adb.exe" track-devices >"$out/tracker-standin/reports" 2>>"$out/tracker.log" &
    tracker=$!
    pids+=($tracker)
    wait_until 40 0.25 test -s "$out/tracker-standin/reports"
    : >"$out/tracker-standin/adb-device.txt"
    wait_until 20 0.25 larger_than "$out/tracker-standin/reports" 4
    kill "$tracker" 2>/dev/null
    wait "$tracker" 2>/dev/null
    check "the stand-in's track-devices: \"0000\" at its start, \"000fstandin<TAB>device<CR><LF>\" once the device comes" \
        cmp -s "$out/tracker-standin/reports" <(printf '0000000fstandin\tdevice\r\n')

    temp=$(unix_path "$(windows_env TEMP "$out/tracker.log")" "$out/tracker.log")
    rm -f "$temp/adb-device.txt" "$temp/adb-runs.log" "$temp/adb-reports.log"
    start_program >"$out/wine-tracker.log" 2>&1 &
    app=$!
    pids+=($app)
    if ! wait_until 120 0.5 test -s "$temp/adb-reports.log"; then
        fail "the device tracker gives its first report"
        tail -n 20 "$out/wine-tracker.log"
        end_program "$app"
        return
    fi
    # Each change comes just after a check, so that the one it starts is told from the poll's.
    for change in comes changes goes; do
        wait_poll_begun "$temp/adb-runs.log"
        case $change in
            comes) : >"$temp/adb-device.txt" ;;
            changes) echo changed >"$temp/adb-device.txt" ;;
            goes) rm -f "$temp/adb-device.txt" ;;
        esac
        sleep 2
    done
    end_program "$app"
    cp "$temp/adb-runs.log" "$out/adb-runs-tracker.log"
    cp "$temp/adb-reports.log" "$out/adb-reports-tracker.log"
    $python "$checks/adb-runs.py" tracker "$out/adb-runs-tracker.log" "$out/adb-reports-tracker.log"
    failures=$((failures + $?))
}
