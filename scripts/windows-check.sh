#!/usr/bin/env bash
# Checks a cross-built TernilInternet.exe; prints PASS/FAIL per check and exits 1 on any FAIL.
#
# Usage: scripts/windows-check.sh exe  <TernilInternet.exe>
#            the 32-bit program from outside: PE32/i386, GUI subsystem, imports, version
#            resource and icon sizes, the four static Qt plugins, the one-copy guard, the bundle's paths
#        scripts/windows-check.sh wine <TernilInternet.exe> <wine prefix> <output folder> [tools folder]
#            the 64-bit program under wine64 on Xvfb with a tray host: window title, tools
#            written to wine's temporary folder, adb polled once a second, screenshots, the tray
#            menu, a second start showing the hidden window, «Выход»; then its window at 96, 144 and
#            192 DPI (LogPixels), and a run with %TEMP% in a Cyrillic user folder with a space:
#            tools, adb's path and arguments, state, the tray icon's tool tip, a second start;
#            then who holds 31416 as PortOwner tells it (portownerprobe.exe beside the program)
#            and the relay ending with the program ended by taskkill /F; then the connected path
#            with the stand-in adb's device and a client on 31416: «Интернет подключен» in the log
#            and on screen, the tray icon's looks, a forward put back, the notifications while
#            hidden, the rule removed at «Выход»; then the device tracker against reports with CR
#            LF line ends: one tracker, a check at once for each report; and the test programs
#            built in tests/ beside the exe (tst_filetrust_windows), each passing
#            (the tools folder, default beside the exe's build folder, holds the bundled stand-ins)
#            TERNIL_WINE_CHECKS names the concerns to run, in this order (default all of them:
#            "run scale user-folder ports connected tracker tests"); without "run" only the X server
#            and prefix are set up before them. TERNIL_PORTS_LOCK names the lock file that the
#            Linux tests take for the product's ports (see lib.sh).
#        scripts/windows-check.sh release <TernilInternet.exe> <i686 stand-ins> <x86_64 stand-ins> <output folder>
#            scripts/windows-release.sh refusing stand-ins and tools of the wrong kind, and signing
#            with a throw-away certificate (the exe serves as a GUI program that is no relay)
#        scripts/windows-check.sh setup-exe <TernilInternetSetup.exe>
#            the 32-bit installer from outside: PE32/i386 GUI program, version block naming 5.0.1
#        scripts/windows-check.sh installer <TernilInternetSetup.exe> <wine prefix> <output folder> <TernilInternet.exe>
#            the 64-bit installer (around the 64-bit TernilInternet.exe) under wine64: silent install,
#            the Run value's start in the tray, installing over a running copy, upgrades keeping the
#            autostart choice, silent uninstall; then, with the program file held open by another
#            program, an install and an uninstall that stop with exit code 3 and change nothing
# Each concern is a file of scripts/windows-checks/ (lib.sh holds what they share); this
# script reads them all and calls their checks in the order below.
# Called by scripts/windows-build.sh; needs its packages.
set -uo pipefail

usage() { sed -n '2,/^# Called by/p' "$0"; exit 2; }
mode=${1:-}
exe=${2:-}
[ -n "$mode" ] && [ -f "$exe" ] || usage
exe=$(realpath "$exe")
checks_dir=$(cd "$(dirname "$0")" && pwd)/windows-checks
for file in lib outside release wine-run display installer ports connected tracker tests; do
    # shellcheck source=/dev/null
    source "$checks_dir/$file.sh"
done

case $mode in
    exe) check_exe ;;
    setup-exe) check_setup_exe ;;
    installer)
        [ $# -ge 5 ] || usage
        check_installer "$3" "$4" "$5" ;;
    release)
        [ $# -ge 5 ] || usage
        check_release "$3" "$4" "$5" ;;
    wine)
        # One X server and prefix for all of them, set up by check_wine.
        [ $# -ge 4 ] || usage
        tools=${5:-$(dirname "$(dirname "$exe")")/standin-tools-x86_64}
        concerns=" ${TERNIL_WINE_CHECKS:-run scale user-folder ports connected tracker tests} "
        if [[ $concerns == *" run "* ]]; then
            check_wine "$3" "$4" "$tools"
        else
            mkdir -p "$4"
            wine_session "$3" "$4" 1600x1200
        fi
        [[ $concerns != *" scale "* ]] || check_wine_scale "$4"
        [[ $concerns != *" user-folder "* ]] || check_wine_user_folder "$4" "$tools"
        [[ $concerns != *" ports "* ]] || check_wine_ports "$tools" "$4"
        [[ $concerns != *" connected "* ]] || check_wine_connected "$4"
        [[ $concerns != *" tracker "* ]] || check_wine_tracker "$tools" "$4"
        [[ $concerns != *" tests "* ]] || check_wine_tests "$4" ;;
    *) usage ;;
esac
echo "$failures failed check(s)"
[ "$failures" -eq 0 ]
