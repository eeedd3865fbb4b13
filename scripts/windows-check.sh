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
#            and the relay ending with the program ended by taskkill /F; then the device tracker
#            against reports with CR LF line ends: one tracker, a check at once for each report
#            (the tools folder, default beside the exe's build folder, holds the bundled stand-ins)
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
for file in lib outside release wine-run display installer ports tracker; do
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
        check_wine "$3" "$4" "$tools"
        check_wine_scale "$4"
        check_wine_user_folder "$4" "$tools"
        check_wine_ports "$tools" "$4"
        check_wine_tracker "$tools" "$4" ;;
    *) usage ;;
esac
echo "$failures failed check(s)"
[ "$failures" -eq 0 ]
