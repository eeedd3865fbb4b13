# The cross-build's test programs under wine64: those in tests/ of the 64-bit program's build
# folder (scripts/windows-build.sh builds them there), each run to its end and passing every
# case. They need wine's prefix only, no X server. Runs after check_wine's set-up.

test_programs=(tst_filetrust_windows)

# check_wine_tests OUTPUT
check_wine_tests() {
    local out=$1 name program status totals
    for name in "${test_programs[@]}"; do
        program=$(dirname "$exe")/tests/$name.exe
        if [ ! -f "$program" ]; then
            fail "$name.exe is built in tests/ beside the program (a build with BUILD_TESTING=ON)"
            continue
        fi
        # Bounded: a test program that hangs must not hold up the checks after it.
        # QtTest writes its report to the file it is given: under wine, standard output of a
        # program started this way reaches no pipe.
        rm -f "$out/$name.log"
        timeout 300 "$wine" "$program" -o "Z:$out/$name.log,txt" >"$out/$name.wine.log" 2>&1
        status=$?
        totals=$(tr -d '\r' <"$out/$name.log" | grep -a '^Totals: ' | tail -n1)
        check "$name under wine64 passes (exit code $status; ${totals:-no totals, see $out/$name.log})" \
            test "$status" -eq 0 -a -n "$totals"
        [ "$status" -eq 0 ] || tr -d '\r' <"$out/$name.log" | grep -a -A2 '^FAIL!' | head -n 20
    done
}
