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
#            and the relay ending with the program ended by taskkill /F
#            (the tools folder, default beside the exe's build folder, holds the bundled stand-ins)
#        scripts/windows-check.sh release <TernilInternet.exe> <i686 stand-ins> <x86_64 stand-ins> <output folder>
#            scripts/windows-release.sh refusing stand-ins and tools of the wrong kind, and signing
#            with a throw-away certificate (the exe serves as a GUI program that is no relay)
#        scripts/windows-check.sh setup-exe <TernilInternetSetup.exe>
#            the 32-bit installer from outside: PE32/i386 GUI program, version block naming 5.0.1
#        scripts/windows-check.sh installer <TernilInternetSetup.exe> <wine prefix> <output folder> <TernilInternet.exe>
#            the 64-bit installer (around the 64-bit TernilInternet.exe) under wine64: silent install,
#            the Run value's start in the tray, installing over a running copy, upgrades keeping the
#            autostart choice, silent uninstall
# Called by scripts/windows-build.sh; needs its packages.
set -uo pipefail

mode=${1:-}
exe=${2:-}
[ -n "$mode" ] && [ -f "$exe" ] || { sed -n '2,/^# Called by/p' "$0"; exit 2; }
exe=$(realpath "$exe")
python=/usr/bin/python3
failures=0
pass() { printf 'PASS  %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() { # check <description> <command...>: PASS when the command succeeds
    local description=$1
    shift
    if "$@"; then pass "$description"; else fail "$description"; fi
}

check_exe() {
    local objdump=i686-w64-mingw32-objdump
    echo "Checking $exe ($(stat -c %s "$exe") bytes)"
    local kind format
    kind=$(file -b "$exe")
    format=$($objdump -f "$exe")
    echo "      file: $kind"
    check "PE32 for i386 (file and objdump -f)" \
        bash -c '[[ $1 == "PE32 executable (GUI) Intel 80386"* ]] && grep -q "file format pei-i386" <<<"$2" && grep -q "architecture: i386" <<<"$2"' \
        _ "$kind" "$format"

    local headers
    headers=$($objdump -p "$exe")
    check "GUI subsystem (Subsystem 00000002)" grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$headers"

    local dlls
    dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort -fu)
    echo "      imported DLLs: $(tr '\n' ' ' <<<"$dlls")"
    # Windows' own DLLs only: a Qt, compiler runtime or pthread DLL would be missing on a bare PC.
    local system='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|comctl32|imm32|winmm|ws2_32|uxtheme|dwmapi|version|netapi32|userenv|mpr|msvcrt|shlwapi|wtsapi32|dwrite|d2d1|d3d9|d3d11|dxgi|setupapi|crypt32|rpcrt4|secur32|iphlpapi|dnsapi|bcrypt|winspool\.drv|api-ms-win-[a-z0-9-]+)(\.dll)?$'
    local foreign
    foreign=$(grep -Eiv "$system" <<<"$dlls" | xargs)
    check "imports only Windows system DLLs${foreign:+ (foreign: $foreign)}" test -z "$foreign"

    # The resources, the plugins and the bundle, read by pefile; it prints its own PASS/FAIL lines.
    $python - "$exe" <<'EOF'
import sys, pefile

pe = pefile.PE(sys.argv[1])
data = open(sys.argv[1], 'rb').read()
failed = 0
details = []

def expect(good, text):
    details.append('      %s %s' % ('ok ' if good else 'BAD', text))
    return good

def verdict(name, results):
    global failed, details
    good = all(results)
    print('%s  %s' % ('PASS' if good else 'FAIL', name))
    if not good:
        print('\n'.join(details))
        failed += 1
    details = []

def entries(type_id):
    root = getattr(pe, 'DIRECTORY_ENTRY_RESOURCE', None)
    for kind in root.entries if root else []:
        if kind.id == type_id:
            for named in kind.directory.entries:
                for lang in named.directory.entries:
                    yield named, lang

RT_GROUP_ICON, RT_VERSION = 14, 16
versions = list(entries(RT_VERSION))
expected = [(b'FileDescription', b'Ternil Internet'), (b'FileVersion', b'5.0.1'),
            (b'InternalName', b'Ternil'), (b'OriginalFilename', b'TernilInternet.exe'),
            (b'ProductName', b'Ternil Internet'), (b'ProductVersion', b'5.0.1')]
tables, translations = [], []
for info in getattr(pe, 'FileInfo', []):
    for block in info:
        if getattr(block, 'Key', b'') == b'StringFileInfo':
            tables += [(t.LangID.upper(), list(t.entries.items())) for t in block.StringTable]
        elif getattr(block, 'Key', b'') == b'VarFileInfo':
            for var in block.Var:
                translations += [str(value, 'ascii') if isinstance(value, bytes) else value
                                 for value in var.entry.values()]
fixed = pe.VS_FIXEDFILEINFO[0] if hasattr(pe, 'VS_FIXEDFILEINFO') else None
verdict('version resource: language 0x0409, FileDescription, FileVersion, InternalName, '
        'OriginalFilename, ProductName, ProductVersion in order, translation 0x0419/1252', [
    expect(len(versions) == 1 and versions[0][1].id == 0x0409,
           'one version resource in language 0x0409: %s' % [hex(l.id) for _, l in versions]),
    expect(tables == [(b'040904E4', expected)], 'string table 040904E4, six strings in order: %s' % tables),
    expect(translations == ['0x0419 0x04e4'], 'translation 0x0419 with 1252: %s' % translations),
    expect(fixed is not None and (fixed.FileVersionMS, fixed.FileVersionLS) == (0x50000, 0x10000),
           'FILEVERSION 5,0,1,0')])

groups = list(entries(RT_GROUP_ICON))
names = [str(named.name) if named.name else named.id for named, _ in groups]
images = []
if groups:
    entry = groups[0][1].data.struct
    group = pe.get_data(entry.OffsetToData, entry.Size)
    images = [(group[6 + 14 * i] or 256, group[7 + 14 * i] or 256,
               int.from_bytes(group[12 + 14 * i:14 + 14 * i], 'little'))
              for i in range(int.from_bytes(group[4:6], 'little'))]
# Windows' small and large icons from 100 % to 200 % display scale, 128 and 256.
sizes = (16, 20, 24, 32, 40, 48, 64, 128, 256)
verdict('icon group IDI_ICON1 with 32-bit images of ' + ', '.join(map(str, sizes)) + ' pixels', [
    expect(names == ['IDI_ICON1'], 'icon groups: %s' % names),
    expect(images == [(size, size, 32) for size in sizes], 'images (width, height, bits): %s' % images)])

# Each static plugin carries its metadata, class name included, after a QTMETADATA marker.
blobs = []
start = data.find(b'QTMETADATA')
while start >= 0:
    blobs.append(data[start:start + 1024])
    start = data.find(b'QTMETADATA', start + 1)
plugins = ('QWindowsIntegrationPlugin', 'QWindowsVistaStylePlugin', 'QGifPlugin', 'QICOPlugin')
verdict('static plugins linked in: ' + ', '.join(plugins),
        [expect(any(p.encode() in blob for blob in blobs), 'metadata of %s' % p) for p in plugins]
        + [expect(len(blobs) == len(plugins), '%d plugin metadata blocks in all' % len(blobs))])

# The one-copy guard: its class and QtNetwork's local server carry their names in moc's data.
verdict('the one-copy guard is linked in (SingleInstance, QLocalServer)',
        [expect(name in data, 'class name %s' % name.decode()) for name in (b'SingleInstance', b'QLocalServer')])

# rcc stores each name once, as UTF-16 big-endian.
files = ('images/logo.ico', 'images/logo.png', 'images/help.png', 'images/help@2x.png',
         'images/connect.png', 'images/connect@2x.png', 'images/error.png', 'images/error@2x.png',
         'images/success.png', 'images/success@2x.png', 'resource/adb.exe', 'resource/gnirehtet.exe',
         'resource/AdbWinApi.dll', 'resource/AdbWinUsbApi.dll')
names = sorted({part for path in files for part in path.split('/')})
verdict('resource bundle holds the fourteen paths :/' + ', :/'.join(files),
        [expect(n.encode('utf-16-be') in data, 'name %s' % n) for n in names])
sys.exit(failed)
EOF
    failures=$((failures + $?))
}

# screen_shows_picture SCREENSHOT PICTURE: the picture's fully opaque pixels appear there as they are.
screen_shows_picture() {
    $python - "$1" "$2" <<'EOF'
import subprocess, sys
def rgba(path):
    out = subprocess.run(['convert', path, '-depth', '8', 'rgba:-'], capture_output=True, check=True).stdout
    size = subprocess.run(['identify', '-format', '%w %h', path], capture_output=True, text=True, check=True).stdout
    w, h = map(int, size.split()[:2])
    return w, h, out
sw, sh, screen = rgba(sys.argv[1])
iw, ih, icon = rgba(sys.argv[2])
opaque = [(x, y) for y in range(ih) for x in range(iw) if icon[4 * (y * iw + x) + 3] == 255]
x0, y0 = opaque[len(opaque) // 2]
probe = icon[4 * (y0 * iw + x0):4 * (y0 * iw + x0) + 3]
for sy in range(sh):
    row = screen[4 * sy * sw:4 * (sy + 1) * sw]
    for sx in range(sw):
        if row[4 * sx:4 * sx + 3] != probe:
            continue
        ox, oy = sx - x0, sy - y0
        if ox < 0 or oy < 0 or ox + iw > sw or oy + ih > sh:
            continue
        if all(screen[4 * ((oy + y) * sw + ox + x):4 * ((oy + y) * sw + ox + x) + 3]
               == icon[4 * (y * iw + x):4 * (y * iw + x) + 3] for x, y in opaque):
            print('      %s found at %d,%d' % (sys.argv[2].rsplit('/', 1)[-1], ox, oy))
            sys.exit(0)
sys.exit(1)
EOF
}

# Wine cannot run a 32-bit program without wine32, so the run uses the 64-bit build of the
# same sources with 64-bit stand-ins.
check_wine() {
    local prefix=$1 out=$2 tools=$3
    wine=/usr/lib/wine/wine64
    wineserver=/usr/lib/wine/wineserver
    local title="Тернил.Интернет v5.0.1"
    mkdir -p "$out"
    rm -f "$out"/*.png "$out"/*.log
    export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml="
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    pids=()
    # shellcheck disable=SC2317
    finish() {
        local pid
        # Every Windows process of this private prefix, the tools included, started here.
        "$wineserver" -k 2>/dev/null
        for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
        for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    }
    trap finish EXIT

    local display=90
    while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
    export DISPLAY=:$display
    Xvfb "$DISPLAY" -screen 0 1600x1200x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
    pids+=($!)
    local i
    for i in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.2; done
    # A tray host, so wine docks the program's tray icon where it can be seen and clicked.
    trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 32 \
        --transparent false --tint 0x404040 >"$out/trayer.log" 2>&1 &
    pids+=($!)

    if [ ! -f "$prefix/system.reg" ]; then
        echo "Creating the wine prefix $prefix"
        "$wine" wineboot -i >"$out/wineboot.log" 2>&1
    fi
    # Qt's TempLocation is Windows' %TEMP% (wine 8: C:\users\<user>\Temp).
    local temp_windows temp
    temp_windows=$("$wine" cmd /c 'echo %TEMP%' 2>>"$out/wineboot.log" | tr -d '\r')
    temp=$("$wine" winepath -u "$temp_windows" 2>>"$out/wineboot.log" | tr -d '\r')
    temp=${temp%/}
    if [ -z "$temp_windows" ] || [ ! -d "$temp" ]; then
        fail "wine's temporary folder ('$temp_windows' -> '$temp') exists; wine said:"
        tail -n 20 "$out/wineboot.log" 2>/dev/null
        return
    fi
    # Files left by an earlier run must not pass for this run's deployment.
    rm -f "$temp"/adb.exe "$temp"/gnirehtet.exe "$temp"/AdbWinApi.dll "$temp"/AdbWinUsbApi.dll "$temp"/adb-runs.log

    echo "Running $exe under wine64 on $DISPLAY (prefix $prefix, %TEMP% $temp_windows = $temp)"
    (cd "$(dirname "$exe")" && exec "$wine" "$exe") >"$out/wine.log" 2>&1 &
    pids+=($!)
    local app=$!

    local tree=""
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

    local tool missing=""
    for tool in adb.exe gnirehtet.exe AdbWinApi.dll AdbWinUsbApi.dll; do
        cmp -s "$tools/$tool" "$temp/$tool" || missing+=" $tool"
    done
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

    import -window root "$out/window.png"
    check "the shown state is «Устройство не найдено» (error picture on screen; look at $out/window.png)" \
        screen_shows_picture "$out/window.png" "$(dirname "$0")/../resources/images/error.png"

    # The tray: wine docks the icon into trayer; a right click must open the menu.
    local tray icon
    tray=$(xwininfo -root -tree | grep -m1 -F '("panel" "trayer")' | awk '{print $1}')
    icon=$(xwininfo -tree -id "${tray:-root}" 2>/dev/null | grep -F '("explorer.exe"' | head -n1 | awk '{print $1}')
    if [ -z "$icon" ]; then
        fail "tray icon docked in the tray host; windows under the tray host, then wine's output:"
        xwininfo -tree -id "${tray:-root}" 2>&1 | head -n 20
        tail -n 20 "$out/wine.log"
        return
    fi
    pass "tray icon docked in the tray host (window $icon)"

    # open_menu: a right click on the icon; sets menu to the menu's window, x y width height to its place.
    local menu x y width height
    open_menu() {
        local before window
        menu=""
        # Only the shown ones: wine keeps a menu's window after it closes and maps it again.
        before=$(for window in $(xwininfo -root -children | grep -F '("ternilinternet.exe"' | awk '{print $1}'); do
                     xwininfo -id "$window" | grep -q 'Map State: IsViewable' && echo "$window"; done)
        xdotool mousemove --window "$icon" 8 8 sleep 0.3 mousedown 3 sleep 0.2 mouseup 3
        for i in $(seq 20); do
            sleep 0.25
            for window in $(xwininfo -root -children | grep -F '("ternilinternet.exe"' | awk '{print $1}'); do
                grep -qx "$window" <<<"$before" && continue
                xwininfo -id "$window" | grep -q 'Map State: IsViewable' && menu=$window
            done
            [ -n "$menu" ] && break
        done
        sleep 0.5
        [ -n "$menu" ] || return 1
        eval "$(xwininfo -id "$menu" | awk '/Absolute upper-left X/ {print "x=" $NF} /Absolute upper-left Y/ {print "y=" $NF}
                                         /Width:/ {print "width=" $NF} /Height:/ {print "height=" $NF}')"
    }
    # The items are «Свернуть», «Восстановить», «Выход»: click_item 1, 3 or 5 sixths down.
    click_item() { xdotool mousemove $((x + width / 2)) $((y + height * $1 / 6)) sleep 0.3 mousedown 1 sleep 0.1 mouseup 1; }
    window_viewable() {
        local id
        id=$(xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}')
        for id in $id; do xwininfo -id "$id" | grep -q 'Map State: IsViewable' && return 0; done
        return 1
    }

    if ! open_menu; then
        import -window root "$out/tray-menu.png"
        fail "a right click on the tray icon opens the menu (no new window shown; see $out/tray-menu.png)"
        return
    fi
    import -window root "$out/tray-menu.png"
    pass "a right click on the tray icon opens the menu (window $menu; look at $out/tray-menu.png)"

    # Hidden to the tray, then started again: the second start shows the first window and ends.
    click_item 1
    for i in $(seq 20); do window_viewable || break; sleep 0.25; done
    if window_viewable; then
        fail "«Свернуть» hides the window"
    else
        pass "«Свернуть» hides the window"
        (cd "$(dirname "$exe")" && exec "$wine" "$exe") >"$out/wine-second.log" 2>&1 &
        check_second_start $! "a second start ends" "a second start exits with 0"
        for i in $(seq 20); do window_viewable && break; sleep 0.25; done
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
    for i in $(seq 40); do kill -0 "$app" 2>/dev/null || break; sleep 0.25; done
    if kill -0 "$app" 2>/dev/null; then
        fail "«Выход» in the tray menu ends the program (still running after 10 s)"
    else
        wait "$app"
        pass "«Выход» in the tray menu ends the program (exit code $?)"
    fi

    check_start_after_forced_end
}

# check_second_start PID ENDS EXITS_WITH_0: a second start (already started as PID) must end
# within 20 s, with exit code 0.
check_second_start() {
    local second=$1 started=$SECONDS status i
    for i in $(seq 80); do kill -0 "$second" 2>/dev/null || break; sleep 0.25; done
    if kill -0 "$second" 2>/dev/null; then
        kill "$second"
        fail "$2 (still running after 20 s)"
    else
        wait "$second"
        status=$?
        check "$3 (exit code $status after $((SECONDS - started)) s)" test "$status" -eq 0
    fi
}

# A copy ended by force with its whole wine session (as the Task Manager, a crash or a power
# cut would end it) leaves nothing that keeps the next start from coming up; wine hands out
# the same process ids again after such a restart.
check_start_after_forced_end() {
    local attempt copy i
    for attempt in 1 2; do
        (cd "$(dirname "$exe")" && exec "$wine" "$exe") >"$out/wine-forced-$attempt.log" 2>&1 &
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

# ---- Display scale and a Cyrillic user folder under wine (after check_wine, on its X server) ----

# wine_window_of TITLE: the X window wine made for the program's window, if it is viewable.
wine_window_of() {
    local id
    for id in $(xwininfo -root -tree | grep -F "\"$1\"" | awk '{print $1}'); do
        xwininfo -id "$id" | grep -q 'Map State: IsViewable' && { echo "$id"; return 0; }
    done
    return 1
}

# end_program PID: closes the program's window as a user would (taskkill sends WM_CLOSE), so
# that it ends as it does for the user, not killed.
end_program() {
    local i
    "$wine" taskkill /im "$(basename "$exe")" >/dev/null 2>&1
    for i in $(seq 40); do kill -0 "$1" 2>/dev/null || break; sleep 0.25; done
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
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

# The program at 96, 144 and 192 DPI (LogPixels): its window's size and a screenshot each.
check_wine_scale() {
    local out=$1 title="Тернил.Интернет v5.0.1" saved entry dpi want_width want_height
    saved=$("$wine" reg query 'HKCU\Control Panel\Desktop' /v LogPixels 2>/dev/null | tr -d '\r' \
            | awk '$1 == "LogPixels" { print $3 }')
    [ -n "$saved" ] && saved=$((saved))
    for entry in "96 600 268" "144 900 402" "192 1200 536"; do
        read -r dpi want_width want_height <<<"$entry"
        set_log_pixels "$dpi"
        (cd "$(dirname "$exe")" && exec "$wine" "$exe") >"$out/wine-${dpi}dpi.log" 2>&1 &
        local app=$! window="" i
        for i in $(seq 60); do window=$(wine_window_of "$title") && break; sleep 0.5; done
        if [ -z "$window" ]; then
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
                screen_shows_picture "$out/window-192dpi.png" "$(dirname "$0")/../resources/images/error@2x.png"
        fi
        end_program "$app"
    done
    set_log_pixels "$saved"
}

# check_wine_tool_tip OUTPUT EXPECTED: the tray icon's tool tip, shown under the mouse and read
# back from wine's tool tip window (tools/wine-check/tooltiptext.c, built beside the stand-ins).
check_wine_tool_tip() {
    local out=$1 expected=$2 tray icon tip reader
    reader=$(dirname "$(dirname "$exe")")/wine-check-tools/tooltiptext.exe
    tray=$(xwininfo -root -tree | grep -m1 -F '("panel" "trayer")' | awk '{print $1}')
    icon=$(xwininfo -tree -id "${tray:-root}" 2>/dev/null | grep -F '("explorer.exe"' | head -n1 | awk '{print $1}')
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

# A user folder with Cyrillic letters and a space, as on shop PCs: %TEMP% there, the tools
# written and run from there, the state shown, the tray icon's tool tip, a second start.
check_wine_user_folder() {
    local out=$1 tools=$2 title="Тернил.Интернет v5.0.1"
    local temp_windows='C:\users\Иван Петров\AppData\Local\Temp'
    local temp
    temp=$("$wine" winepath -u "$temp_windows" 2>/dev/null | tr -d '\r')
    temp=${temp%/}
    mkdir -p "$temp" && rm -f "$temp"/adb.exe "$temp"/gnirehtet.exe "$temp"/AdbWinApi.dll "$temp"/AdbWinUsbApi.dll "$temp"/adb-runs.log
    # A user's %TEMP% and %TMP% are values of HKCU\Environment; wine takes them from there too.
    local saved_temp saved_tmp
    saved_temp=$("$wine" reg query 'HKCU\Environment' /v TEMP 2>/dev/null | tr -d '\r' | awk '$1 == "TEMP" { sub(/^ *TEMP +REG_[A-Z_]+ +/, ""); print }')
    saved_tmp=$("$wine" reg query 'HKCU\Environment' /v TMP 2>/dev/null | tr -d '\r' | awk '$1 == "TMP" { sub(/^ *TMP +REG_[A-Z_]+ +/, ""); print }')
    user_temp() { # user_temp TEMP TMP: an empty one is removed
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
    user_temp "$temp_windows" "$temp_windows"
    # shellcheck disable=SC2064
    trap "user_temp '$saved_temp' '$saved_tmp'; finish" EXIT
    run_with_temp() {
        (cd "$(dirname "$exe")" && exec "$wine" "$exe")
    }
    run_with_temp >"$out/wine-user-folder.log" 2>&1 &
    local app=$! window="" i
    for i in $(seq 60); do window=$(wine_window_of "$title") && break; sleep 0.5; done
    if [ -z "$window" ]; then
        fail "with %TEMP% $temp_windows: the window appears"
        tail -n 20 "$out/wine-user-folder.log"
        end_program "$app"
        user_temp "$saved_temp" "$saved_tmp"
        trap finish EXIT
        return
    fi
    pass "with %TEMP% $temp_windows: the window appears"
    local tool missing=""
    for tool in adb.exe gnirehtet.exe AdbWinApi.dll AdbWinUsbApi.dll; do
        cmp -s "$tools/$tool" "$temp/$tool" || missing+=" $tool"
    done
    check "the four tools written into $temp_windows, byte for byte${missing:+ (missing or different:$missing)}" \
        test -z "$missing"
    sleep 3
    cp "$temp/adb-runs.log" "$out/adb-runs-user-folder.log" 2>/dev/null
    # Each line: the time, then the DLLs found, its own path and each argument after a tab.
    local self runs
    self=$(printf 'dlls=2\t%s\\adb.exe' "$temp_windows")
    runs=$(cut -d' ' -f2- "$out/adb-runs-user-folder.log" 2>/dev/null | sort | uniq -c | sed 's/^ *//')
    echo "$runs" | tr '\t' '|' | sed 's/^/      /'
    check "adb ran from there, its path and arguments intact: only \"$(tr '\t' '|' <<<"$self")|\" with \"reverse|--list\" (twice or more) and \"track-devices\"" \
        bash -c 'lines=$(cut -d" " -f2- <<<"$1" | sort -u)
                 [ "$lines" = "$(printf "%s\t%s\n%s\t%s" "$2" "reverse	--list" "$2" "track-devices")" ] \
                 && [ "$(grep -F "reverse	--list" <<<"$1" | cut -d" " -f1)" -ge 2 ]' _ "$runs" "$self"
    import -window root "$out/user-folder.png"
    check "the shown state is «Устройство не найдено» (look at $out/user-folder.png)" \
        screen_shows_picture "$out/user-folder.png" "$(dirname "$0")/../resources/images/error.png"

    check_wine_tool_tip "$out" "Тернил.Интернет — Устройство не найдено"

    run_with_temp >"$out/wine-user-folder-second.log" 2>&1 &
    check_second_start $! "a second start with the same %TEMP% ends" \
        "a second start with the same %TEMP% finds the running copy and exits with 0"
    check "the first copy's window is still there" wine_window_of "$title"
    end_program "$app"
    user_temp "$saved_temp" "$saved_tmp"
    trap finish EXIT
}

# The release command against stand-ins: refused as they are, refused for a tool of the wrong
# kind (naming it), and with the marker taken out and a throw-away certificate, a signed program
# whose signature verifies and whose checksum matches.
check_release() {
    local standins32=$1 standins64=$2 out=$3 release_sh
    release_sh=$(dirname "$0")/windows-release.sh
    rm -rf "$out"
    mkdir -p "$out"

    local output status
    output=$(TERNIL_TOOLS_DIR=$standins32 "$release_sh" --check-tools 2>&1)
    status=$?
    check "the release refuses the stand-ins as they are" \
        bash -c '[ "$1" -ne 0 ] && [ "$(grep -c "stand-ins (for checking only)" <<<"$2")" -eq 4 ]' _ "$status" "$output"

    # Copies without the marker: to the release command they look like real tools.
    unmarked() { # unmarked FROM TO
        mkdir -p "$2"
        $python - "$1" "$2" <<'EOF_UNMARK'
import os, sys
for name in ('adb.exe', 'AdbWinApi.dll', 'AdbWinUsbApi.dll', 'gnirehtet.exe'):
    data = open(os.path.join(sys.argv[1], name), 'rb').read()
    open(os.path.join(sys.argv[2], name), 'wb').write(data.replace(b'TERNIL-STAND-IN', b'XXXXXX-XXXXX-XX'))
EOF_UNMARK
    }
    unmarked "$standins32" "$out/tools32"
    unmarked "$standins64" "$out/tools64"
    check "the unmarked stand-ins pass the tool checks" \
        bash -c 'TERNIL_TOOLS_DIR=$1 "$2" --check-tools >/dev/null 2>&1' _ "$out/tools32" "$release_sh"

    # tool, file put in its place, what the refusal must say
    local cases=(
        "gnirehtet.exe|/bin/true|gnirehtet.exe: an ELF program"
        "AdbWinApi.dll|$out/tools64/AdbWinApi.dll|different architectures: AdbWinApi.dll x86-64"
        "adb.exe|$out/tools32/gnirehtet.exe|adb.exe: does not import AdbWinApi.dll"
        "AdbWinUsbApi.dll|$out/tools32/adb.exe|AdbWinUsbApi.dll: a Windows program, not a DLL"
        "gnirehtet.exe|$exe|gnirehtet.exe: not a console program"
    )
    local entry tool file expected
    for entry in "${cases[@]}"; do
        IFS='|' read -r tool file expected <<<"$entry"
        rm -rf "$out/wrong" && cp -r "$out/tools32" "$out/wrong" && cp "$file" "$out/wrong/$tool"
        output=$(TERNIL_TOOLS_DIR=$out/wrong "$release_sh" --check-tools 2>&1)
        status=$?
        check "refused with $tool replaced by $(basename "$file"): \"$expected\"" \
            bash -c '[ "$1" -ne 0 ] && grep "^RELEASE REFUSED: " <<<"$2" | grep -qF "$3"' _ "$status" "$output" "$expected"
    done

    # A throw-away self-signed certificate; its password travels in the environment.
    local password=throwaway-$RANDOM
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/key.pem" -out "$out/cert.pem" -days 2 \
        -subj "/CN=Ternil release check" -addext extendedKeyUsage=codeSigning >/dev/null 2>&1
    TERNIL_SIGN_PASSWORD=$password openssl pkcs12 -export -inkey "$out/key.pem" -in "$out/cert.pem" \
        -out "$out/cert.p12" -passout env:TERNIL_SIGN_PASSWORD
    local release=$out/release commit
    commit=$(git -C "$(dirname "$0")/.." rev-parse HEAD)
    TERNIL_TOOLS_DIR=$out/tools32 TERNIL_RELEASE_DIR=$release TERNIL_SIGN_PKCS12=$out/cert.p12 \
        TERNIL_SIGN_PASSWORD=$password TERNIL_SIGN_CAFILE=$out/cert.pem "$release_sh" >"$out/signed.log" 2>&1
    status=$?
    check "a release with the unmarked stand-ins and a self-signed certificate finishes" test "$status" -eq 0
    [ "$status" -eq 0 ] || tail -n 30 "$out/signed.log"
    check "it holds the program, its installer, SHA256SUMS and RELEASE.txt, nothing else" \
        test "$(ls "$release" 2>/dev/null | xargs)" = "RELEASE.txt SHA256SUMS TernilInternet.exe TernilInternetSetup.exe"
    check "osslsigncode verify accepts the installer's signature (SHA-256, the given certificate)" bash -c \
        'osslsigncode verify -in "$1" -CAfile "$2" | grep -q "Message digest algorithm  : SHA256" &&
         osslsigncode verify -in "$1" -CAfile "$2" | grep -q "Subject: /CN=Ternil release check"' _ "$release/TernilInternetSetup.exe" "$out/cert.pem"
    check "the release's installer is the 32-bit one, its uninstaller signed too (RELEASE.txt)" bash -c \
        '[[ $(file -b "$1") == "PE32 executable (GUI) Intel 80386"* ]] &&
         grep -q "^Installer: TernilInternetSetup.exe (NSIS, x86-unicode).*signed as the program, its uninstaller too" "$2"' \
        _ "$release/TernilInternetSetup.exe" "$release/RELEASE.txt"
    check "osslsigncode verify accepts the signature (the certificate trusted)" \
        bash -c 'osslsigncode verify -in "$1" -CAfile "$2" >/dev/null 2>&1' _ "$release/TernilInternet.exe" "$out/cert.pem"
    check "the signature is SHA-256 by the given certificate" bash -c \
        'osslsigncode verify -in "$1" -CAfile "$2" | grep -q "Message digest algorithm  : SHA256" &&
         osslsigncode verify -in "$1" -CAfile "$2" | grep -q "Subject: /CN=Ternil release check"' _ "$release/TernilInternet.exe" "$out/cert.pem"
    check "the checksums of both files match" bash -c \
        'cd "$1" && [ "$(wc -l <SHA256SUMS)" -eq 2 ] && sha256sum --quiet -c SHA256SUMS' _ "$release"
    cp "$release/TernilInternet.exe" "$out/tampered.exe"
    printf 'x' | dd of="$out/tampered.exe" bs=1 seek=4096 conv=notrunc status=none
    check "a changed byte breaks the signature" bash -c '! osslsigncode verify -in "$1" -CAfile "$2" >/dev/null 2>&1' \
        _ "$out/tampered.exe" "$out/cert.pem"
    check "RELEASE.txt names the commit, the signature and the four tools" bash -c \
        'grep -q "from commit $2" "$1" && grep -q "^Signature: signed (SHA-256 Authenticode)" "$1" &&
         [ "$(grep -cE "^(adb.exe|AdbWinApi.dll|AdbWinUsbApi.dll|gnirehtet.exe) +i386 " "$1")" -eq 4 ]' \
        _ "$release/RELEASE.txt" "$commit"
    check "the password appears in none of the release's files or its output" \
        bash -c '! grep -rqF "$1" "$2" "$3"' _ "$password" "$release" "$out/signed.log"

    TERNIL_TOOLS_DIR=$out/tools32 TERNIL_RELEASE_DIR=$out/unsigned "$release_sh" >"$out/unsigned.log" 2>&1
    status=$?
    check "without a certificate the release finishes and says plainly that it is unsigned" bash -c \
        '[ "$1" -eq 0 ] && grep -q "^Signature: UNSIGNED" "$2/RELEASE.txt" && grep -q "^Installer: .*UNSIGNED" "$2/RELEASE.txt" &&
         grep -q "THE PROGRAM AND ITS INSTALLER ARE UNSIGNED" "$3" &&
         ! osslsigncode verify -in "$2/TernilInternet.exe" >/dev/null 2>&1 &&
         ! osslsigncode verify -in "$2/TernilInternetSetup.exe" >/dev/null 2>&1' _ "$status" "$out/unsigned" "$out/unsigned.log"
}

# The 32-bit installer from outside: a PE32 program whose version block and icon are the product's.
check_setup_exe() {
    echo "Checking $exe ($(stat -c %s "$exe") bytes)"
    local kind
    kind=$(file -b "$exe")
    echo "      file: $kind"
    check "the installer is a PE32 GUI program for i386" \
        bash -c '[[ $1 == "PE32 executable (GUI) Intel 80386"* ]]' _ "$kind"
    $python - "$exe" "$(dirname "$0")/../resources/images/logo.ico" <<'EOF'
import sys, pefile
pe = pefile.PE(sys.argv[1])
strings = {}
for info in getattr(pe, 'FileInfo', []):
    for block in info:
        for table in getattr(block, 'StringTable', []):
            strings.update({k.decode(): v.decode('utf-8', 'replace') for k, v in table.entries.items()})
fixed = pe.VS_FIXEDFILEINFO[0] if hasattr(pe, 'VS_FIXEDFILEINFO') else None
good = (strings.get('FileVersion') == '5.0.1' and strings.get('ProductVersion') == '5.0.1'
        and strings.get('ProductName') == 'Ternil Internet' and fixed is not None
        and (fixed.FileVersionMS, fixed.FileVersionLS) == (0x50000, 0x10000))
print('%s  the installer\'s version block names 5.0.1 (%s)'
      % ('PASS' if good else 'FAIL', ', '.join('%s=%s' % item for item in sorted(strings.items()))))
# Each image of the icon file is one RT_ICON resource, byte for byte.
ico = open(sys.argv[2], 'rb').read()
images = []
for i in range(int.from_bytes(ico[4:6], 'little')):
    size, offset = (int.from_bytes(ico[6 + 16 * i + k:10 + 16 * i + k], 'little') for k in (8, 12))
    images.append(ico[offset:offset + size])
icons = []
for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if kind.id == 3:  # RT_ICON
        for named in kind.directory.entries:
            for lang in named.directory.entries:
                icons.append(pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size))
shown = all(image in icons for image in images)
print('%s  the installer carries the program\'s icon (%d image(s) of logo.ico among %d icon resources)'
      % ('PASS' if shown else 'FAIL', len(images), len(icons)))
sys.exit(int(not good) + int(not shown))
EOF
    failures=$((failures + $?))
}

# The 64-bit installer under wine64 on Xvfb with a tray host: what a silent deployment to many
# shops relies on, and that nothing of ours is left after a silent removal.
check_installer() {
    local prefix=$1 out=$2 program=$3
    local wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
    local title="Тернил.Интернет v5.0.1"
    local run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
    local uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TernilInternet'
    mkdir -p "$out"
    rm -f "$out"/*.png "$out"/*.log "$out"/*.reg
    export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml="
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    installer_pids=()
    # shellcheck disable=SC2317
    finish_installer() {
        local pid
        /usr/lib/wine/wineserver -k 2>/dev/null
        for pid in "${installer_pids[@]}"; do kill "$pid" 2>/dev/null; done
        for pid in "${installer_pids[@]}"; do wait "$pid" 2>/dev/null; done
    }
    trap finish_installer EXIT

    local display=90 i
    while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
    export DISPLAY=:$display
    Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
    installer_pids+=($!)
    for i in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.2; done
    trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 32 \
        --transparent false --tint 0x404040 >"$out/trayer.log" 2>&1 &
    installer_pids+=($!)
    if [ ! -f "$prefix/system.reg" ]; then
        echo "Creating the wine prefix $prefix"
        "$wine" wineboot -i >"$out/wineboot.log" 2>&1
    fi

    unix_path() { "$wine" winepath -u "$1" 2>>"$out/wine.log" | tr -d '\r' | sed 's:/$::'; }
    windows_env() { "$wine" cmd /c "echo %$1%" 2>>"$out/wine.log" | tr -d '\r'; }
    local temp localappdata appdata
    temp=$(unix_path "$(windows_env TEMP)")
    localappdata=$(windows_env LOCALAPPDATA)
    appdata=$(unix_path "$(windows_env APPDATA)")
    local instdir_win="$localappdata\\Programs\\TernilInternet"
    local instdir shortcut
    instdir=$(unix_path "$instdir_win")
    shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Тернил.Интернет.lnk"
    if [ ! -d "$temp" ] || [ -z "$localappdata" ]; then
        fail "wine's %TEMP% ($temp) and %LOCALAPPDATA% ($localappdata) are known"
        return
    fi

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
        $python - "$file" "$2" <<'EOF'
import re, sys
text = open(sys.argv[1], 'rb').read().decode('utf-16')
for line in text.splitlines():
    match = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
    if not match or match.group(1).replace('\\\\', '\\') != sys.argv[2]:
        continue
    value = match.group(2)
    if value.startswith('dword:'):
        print(int(value[6:], 16))
    else:
        print(re.sub(r'\\(.)', r'\1', value[1:-1]))
    sys.exit(0)
sys.exit(1)
EOF
    }
    # Our program's processes in this prefix (the wine processes' command lines are Windows ones).
    our_copies() {
        local proc
        for proc in /proc/[0-9]*; do
            tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -Eqi '(^|[\\/])TernilInternet\.exe( |$)' || continue
            tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "WINEPREFIX=$prefix" || continue
            basename "$proc"
        done
    }
    relays() {
        local proc
        for proc in /proc/[0-9]*; do
            tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -Eqi '(^|[\\/])gnirehtet\.exe( |$)' || continue
            tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "WINEPREFIX=$prefix" && basename "$proc"
        done
    }
    window_viewable() {
        local id
        for id in $(xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}'); do
            xwininfo -id "$id" | grep -q 'Map State: IsViewable' && return 0
        done
        return 1
    }
    icon_docked() {
        local tray
        tray=$(xwininfo -root -tree | grep -m1 -F '("panel" "trayer")' | awk '{print $1}')
        [ -n "$tray" ] && xwininfo -tree -id "$tray" 2>/dev/null | grep -qF '("explorer.exe"'
    }
    adb_runs() { grep -c $'\treverse\t--list$' 2>/dev/null <"$temp/adb-runs.log" || true; }
    # in_tray WHAT: the running copy sits in the tray, window hidden, and polls adb.
    in_tray() {
        local before after
        for i in $(seq 120); do icon_docked && break; sleep 0.5; done
        check "$1: tray icon docked in the tray host" icon_docked
        before=$(adb_runs)
        local shown=false
        for i in $(seq 10); do window_viewable && shown=true; sleep 0.5; done
        after=$(adb_runs)
        check "$1: window \"$title\" hidden throughout 5 s" test "$shown" = false
        check "$1: adb polled about once a second ($((after - before)) runs in 5 s)" \
            test $((after - before)) -ge 3 -a $((after - before)) -le 7
    }
    present() { "$@" >/dev/null; }
    absent() { ! "$@" >/dev/null; }
    copies_settle() { # copies_settle: waits up to 20 s for exactly one copy
        for i in $(seq 80); do [ "$(our_copies | wc -l)" -eq 1 ] && return 0; sleep 0.25; done
        return 1
    }
    install() { # install WHAT ARGUMENTS...: a silent install, which must end with 0
        local what=$1 status
        shift
        "$wine" "$exe" /S "$@" >>"$out/wine.log" 2>&1
        status=$?
        check "$what: TernilInternetSetup.exe /S${*:+ $*} exits with 0 (exit code $status)" test "$status" -eq 0
    }

    # What an earlier, interrupted run may have left.
    "$wineserver" -k 2>/dev/null
    rm -rf "$instdir" "$shortcut" "$temp"/adb-runs.log "$temp"/adb-device.txt \
        "$temp"/adb.exe "$temp"/gnirehtet.exe "$temp"/AdbWinApi.dll "$temp"/AdbWinUsbApi.dll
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
    exec {ports_lock}>/tmp/ternil-tests.lock
    flock -w 900 "$ports_lock" || echo "note: /tmp/ternil-tests.lock not had in 15 minutes; port 31416 may be in use"
    : >"$temp/adb-device.txt"
    for i in $(seq 60); do [ -n "$(relays)" ] && break; sleep 0.25; done
    local relay
    relay=$(relays | xargs)
    check "with a device attached, the running copy's relay runs (processes: $relay)" test -n "$relay"

    install "install over the running copy"
    for i in $(seq 40); do kill -0 "$first" 2>/dev/null || break; sleep 0.25; done
    check "the running copy has ended" bash -c '! kill -0 "$1" 2>/dev/null' _ "$first"
    wait "$first" 2>/dev/null
    # Wine takes a moment to take down the Linux process of a Windows process that has ended.
    relay_alive() { local pid; for pid in $relay; do kill -0 "$pid" 2>/dev/null && return 0; done; return 1; }
    for i in $(seq 20); do relay_alive || break; sleep 0.25; done
    check "its relay ended with it" absent relay_alive
    rm -f "$temp/adb-device.txt"
    copies_settle
    check "exactly one copy runs afterwards (processes: $(our_copies | xargs))" test "$(our_copies | wc -l)" -eq 1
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
    copies_settle
    check "after three more upgrades exactly one copy runs (processes: $(our_copies | xargs))" \
        test "$(our_copies | wc -l)" -eq 1

    : >"$temp/adb-device.txt"
    for i in $(seq 60); do [ -n "$(relays)" ] && break; sleep 0.25; done
    check "before the removal, the running copy's relay runs (processes: $(relays | xargs))" test -n "$(relays)"

    # The quiet-uninstall command as "Apps & features" and deployment tools run it. The
    # uninstaller hands over to a copy of itself in %TEMP% and returns at once.
    command=$(reg_value "$uninstall_key" QuietUninstallString)
    path=${command#\"}
    path=${path%%\"*}
    "$wine" "$path" /S >>"$out/wine.log" 2>&1
    for i in $(seq 120); do
        [ ! -e "$instdir" ] && ! reg_value "$uninstall_key" DisplayName >/dev/null && break
        sleep 0.25
    done
    for i in $(seq 40); do [ -z "$(our_copies)" ] && break; sleep 0.25; done
    check "silent uninstall: no copy runs" test -z "$(our_copies)"
    check "silent uninstall: no relay runs" test -z "$(relays)"
    rm -f "$temp/adb-device.txt"
    check "silent uninstall: the program's folder is gone ($(ls -A "$instdir" 2>/dev/null | xargs))" test ! -e "$instdir"
    check "silent uninstall: the shortcut is gone" test ! -e "$shortcut"
    check "silent uninstall: the Run value is gone" absent reg_value "$run_key" TernilInternet
    check "silent uninstall: the uninstall entry is gone" bash -c \
        '! "$1" reg query "$2" >/dev/null 2>&1' _ "$wine" "$uninstall_key"
}

# Who holds the relay's port, as the program's PortOwner tells it under wine (a console probe
# built from the same unit), and the relay ending with the program ended by force.
# Runs after check_wine, on its X server and prefix.
check_wine_ports() {
    local tools=$1 out=$2
    local probe owner squatter
    probe="$(dirname "$exe")/portownerprobe.exe"
    if [ ! -f "$probe" ]; then
        fail "portownerprobe.exe is built beside the program"
        return
    fi
    local temp_windows temp
    temp_windows=$("$wine" cmd /c 'echo %TEMP%' 2>>"$out/ports.log" | tr -d '\r')
    temp=$("$wine" winepath -u "$temp_windows" 2>>"$out/ports.log" | tr -d '\r')
    temp=${temp%/}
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
    kill "$squatter" 2>/dev/null
    wait "$squatter" 2>/dev/null
    wait_owner '^free$' 10
    check "PortOwner finds 31416 free once squatter.exe has ended ($owner)" test "$owner" = free

    # A device attached (the stand-in's device mode): the program starts its relay; ended
    # by force, it must take the relay with it.
    : >"$temp/adb-device.txt"
    (cd "$(dirname "$exe")" && exec "$wine" "$exe") >"$out/wine-ports.log" 2>&1 &
    pids+=($!)
    if ! wait_owner '^[0-9]+ [0-9]+ ' 60; then
        fail "the program's relay listens on 31416 with a device attached (probe: $owner)"
        tail -n 20 "$out/wine-ports.log"
        rm -f "$temp/adb-device.txt"
        return
    fi
    pass "the program's relay listens on 31416 with a device attached ($owner)"
    check_named "the program's relay" '^[1-9][0-9]* [1-9][0-9]* .*\\gnirehtet\.exe$'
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

case $mode in
    exe) check_exe ;;
    setup-exe) check_setup_exe ;;
    installer)
        [ $# -ge 5 ] || { sed -n '2,/^# Called by/p' "$0"; exit 2; }
        check_installer "$3" "$4" "$5" ;;
    release)
        [ $# -ge 5 ] || { sed -n '2,/^# Called by/p' "$0"; exit 2; }
        check_release "$3" "$4" "$5" ;;
    wine)
        [ $# -ge 4 ] || { sed -n '2,/^# Called by/p' "$0"; exit 2; }
        tools=${5:-$(dirname "$(dirname "$exe")")/standin-tools-x86_64}
        check_wine "$3" "$4" "$tools"
        check_wine_scale "$4"
        check_wine_user_folder "$4" "$tools"
        check_wine_ports "$tools" "$4" ;;
    *) sed -n '2,/^# Called by/p' "$0"; exit 2 ;;
esac
echo "$failures failed check(s)"
[ "$failures" -eq 0 ]
