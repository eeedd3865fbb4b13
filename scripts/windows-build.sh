#!/usr/bin/env bash
# Cross-builds the Windows program on Debian 12: TernilInternet.exe, 32-bit, with Qt 5.15
# linked statically, then checks it from outside and runs its 64-bit twin under wine64.
#
# Usage: scripts/windows-build.sh [--qt-only] [--no-wine] [--i686-only]
#   --qt-only    install the packages and build (or reuse) the static Qt, nothing else
#   --no-wine    skip the run under wine64 (the checks from outside still run)
#   --i686-only  only the 32-bit Qt and program (scripts/windows-release.sh builds this way)
# Environment:
#   TERNIL_WINDOWS_CACHE  Qt's source (0.4 GB), the two static Qts (0.2 GB) and the wine
#                         prefix (0.7 GB); default /var/cache/ternil-windows
#   TERNIL_WINDOWS_BUILD  build folders (default <repo>/build-win, ignored by git)
#   TERNIL_TOOLS_DIR      folder with the REAL Windows adb.exe, AdbWinApi.dll, AdbWinUsbApi.dll
#                         and gnirehtet.exe; unset, the 32-bit program bundles stand-ins
#   TERNIL_JOBS           parallel compile jobs (default 2); every compile runs under nice -n 19
# Results:
#   build-win/i686/TernilInternet.exe    the 32-bit program (the deliverable's form)
#   build-win/i686/TernilInternetSetup.exe    its installer (NSIS, x86-unicode)
#   build-win/x86_64/TernilInternet.exe  64-bit, only for the run under wine64 (no 32-bit wine here)
#   build-win/x86_64/tests/              the test programs that run under wine64 too
#   build-win/x86_64/TernilInternetSetup.exe  its installer (NSIS, amd64-unicode), only for wine64
# The first run builds Qt twice (about 13 minutes per architecture on 2 cores); later runs reuse it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${TERNIL_WINDOWS_CACHE:-/var/cache/ternil-windows}
builds=${TERNIL_WINDOWS_BUILD:-$repo/build-win}
jobs=${TERNIL_JOBS:-2}
qt_only=false
run_wine=true
i686_only=false
for argument in "$@"; do
    case $argument in
        --qt-only) qt_only=true ;;
        --no-wine) run_wine=false ;;
        --i686-only) i686_only=true; run_wine=false ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown argument: $argument (try --help)" >&2; exit 2 ;;
    esac
done

started=$SECONDS
say() { printf '\n== %s [%ds]\n' "$*" $((SECONDS - started)); }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

install_packages() {
    local packages=(g++ make cmake perl python3 python3-pefile file dpkg-dev xz-utils
        g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
        binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 mingw-w64-tools
        wine64 xvfb xauth x11-utils xdotool trayer imagemagick nsis)
    local missing=() package
    for package in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        say "Installing ${missing[*]}"
        $sudo apt-get update -qq
        # wine32 stays out: with it /usr/bin/wine would pick the 32-bit loader.
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
    if dpkg-query -W -f='${Status}' wine32 2>/dev/null | grep -q 'install ok installed'; then
        echo "note: wine32 is installed; this script calls /usr/lib/wine/wine64 directly"
    fi
}

# Qt's source comes from Debian's own source package, through a deb-src entry of our own
# that names the same mirror as the system's binary entries.
fetch_qt_source() {
    qt_source=$(find "$cache/src" -maxdepth 1 -type d -name 'qtbase-opensource-src-5.15*' 2>/dev/null | head -n1 || true)
    [ -n "$qt_source" ] && return
    if ! apt-cache showsrc qtbase-opensource-src 2>/dev/null | grep -q '^Version: 5\.15'; then
        local mirror
        mirror=$(grep -hsoE '^(URIs:[[:space:]]*|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)[a-z]+://[^[:space:]]*/debian/?([[:space:]]|$)' \
                    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
                 | grep -oE '[a-z]+://[^[:space:]]*' | head -n1 || true)
        if [ -z "$mirror" ]; then
            echo "No Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d/ (a 'deb' line" >&2
            echo "or 'URIs:' field ending in /debian); add one, or a deb-src entry for qtbase-opensource-src." >&2
            exit 1
        fi
        say "Adding a deb-src entry for $mirror"
        printf 'Types: deb-src\nURIs: %s\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            "$mirror" | $sudo tee /etc/apt/sources.list.d/ternil-windows-src.sources >/dev/null
        $sudo apt-get update -qq
    fi
    say "Fetching Debian's Qt 5.15 source (qtbase-opensource-src)"
    mkdir -p "$cache/src" "$cache/logs"
    (cd "$cache/src" && apt-get source -qq qtbase-opensource-src) >"$cache/logs/source.log" 2>&1 \
        || { cat "$cache/logs/source.log"; exit 1; }
    qt_source=$(find "$cache/src" -maxdepth 1 -type d -name 'qtbase-opensource-src-5.15*' | head -n1)
    [ -n "$qt_source" ] || { echo "apt-get source gave no qtbase-opensource-src-5.15 folder" >&2; exit 1; }
}

# Qt's win32-g++ spec calls <prefix>gcc and <prefix>g++; these names must be the posix-thread
# compilers whatever the alternatives system points them at.
posix_compilers() {
    local triplet
    mkdir -p "$cache/bin"
    for triplet in i686-w64-mingw32 x86_64-w64-mingw32; do
        ln -sf "/usr/bin/$triplet-gcc-posix" "$cache/bin/$triplet-gcc"
        ln -sf "/usr/bin/$triplet-g++-posix" "$cache/bin/$triplet-g++"
    done
    export PATH="$cache/bin:$PATH"
}

build_qt() {
    local arch=$1 prefix=$cache/qt5-static-$1 build=$cache/qt-build-$1 log=$cache/logs/qt-$1.log
    local triplet=$arch-w64-mingw32
    # A Qt cached before the program needed QtNetwork, or its tests QtTest, is built again.
    if [ -f "$prefix/.complete" ] && [ -x "$prefix/bin/qmake" ] \
        && [ -f "$prefix/lib/cmake/Qt5Network/Qt5NetworkConfig.cmake" ] \
        && [ -f "$prefix/lib/cmake/Qt5Test/Qt5TestConfig.cmake" ]; then
        say "Static Qt for $arch: reusing $prefix"
        return
    fi
    say "Building static Qt for $arch into $prefix (log: $log)"
    rm -rf "$build" "$prefix"
    mkdir -p "$build" "$(dirname "$log")"
    : >"$log"
    cd "$build"
    nice -n 19 "$qt_source/configure" -xplatform win32-g++ -device-option CROSS_COMPILE=$triplet- \
        -prefix "$prefix" -release -static -static-runtime -opensource -confirm-license \
        -nomake examples -nomake tests -no-pkg-config \
        -qt-zlib -qt-libpng -qt-pcre -qt-freetype -qt-harfbuzz -no-libjpeg \
        -no-opengl -no-vulkan -no-dbus -no-icu -no-openssl \
        -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql -no-sql-ibase -no-sql-db2 \
        -no-sql-oci -no-sql-tds -no-sql-sqlite2 \
        -no-feature-tabletevent >>"$log" 2>&1 \
        || { tail -n 40 "$log"; echo "Qt configure failed for $arch" >&2; exit 1; }

    # Only the parts the program uses: Core, Gui, Widgets, Network (the single-instance guard's
    # local socket), the platform support libraries the windows plugin needs, qtmain, and the
    # host tools moc, rcc and uic; and Test, for the test programs run under wine.
    (cd src && "$build/bin/qmake" -o Makefile "$qt_source/src/src.pro") >>"$log" 2>&1
    nice -n 19 make -j"$jobs" -C src sub-corelib sub-gui sub-widgets sub-network sub-platformsupport \
        sub-platformheaders sub-winmain sub-uic sub-testlib >>"$log" 2>&1 \
        || { tail -n 40 "$log"; echo "Qt build failed for $arch" >&2; exit 1; }
    local plugin
    for plugin in platforms/windows styles/windowsvista imageformats/gif imageformats/ico; do
        mkdir -p "src/plugins/$plugin"
        (cd "src/plugins/$plugin" \
            && "$build/bin/qmake" "$qt_source/src/plugins/$plugin/${plugin#*/}.pro" \
            && nice -n 19 make -j"$jobs") >>"$log" 2>&1 \
            || { tail -n 40 "$log"; echo "Qt plugin $plugin failed for $arch" >&2; exit 1; }
    done

    local dir
    for dir in src/3rdparty/pcre2 src/3rdparty/libpng src/3rdparty/freetype src/3rdparty/harfbuzz-ng \
            src/tools/moc src/tools/rcc src/tools/uic src/corelib src/gui src/widgets src/network src/testlib \
            src/platformsupport src/platformheaders src/winmain \
            src/plugins/platforms/windows src/plugins/styles/windowsvista \
            src/plugins/imageformats/gif src/plugins/imageformats/ico; do
        [ -f "$dir/Makefile" ] || continue
        make -C "$dir" install >>"$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
    done
    # Without the specs the installed qmake finds no platform.
    make sub-qmake-qmake-aux-pro-install_subtargets install_mkspecs >>"$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
    [ -f "$prefix/lib/cmake/Qt5Gui/Qt5Gui_QWindowsIntegrationPlugin.cmake" ] \
        || { echo "the installed Qt for $arch lacks the windows platform plugin" >&2; exit 1; }
    [ -f "$prefix/lib/cmake/Qt5Network/Qt5NetworkConfig.cmake" ] \
        || { echo "the installed Qt for $arch lacks QtNetwork" >&2; exit 1; }
    [ -f "$prefix/lib/cmake/Qt5Test/Qt5TestConfig.cmake" ] \
        || { echo "the installed Qt for $arch lacks QtTest" >&2; exit 1; }
    touch "$prefix/.complete"
    cd "$repo"
    rm -rf "$build"
    echo "static Qt for $arch: $(du -sh "$prefix" | cut -f1)"
}

# Stand-ins for adb, its two DLLs and the relay: enough for the program to start, deploy and
# poll, nothing more.
build_standin_tools() {
    local arch=$1 out=$builds/standin-tools-$1 triplet=$1-w64-mingw32
    local cc=$triplet-gcc-posix cxx=$triplet-g++-posix
    mkdir -p "$out"
    (
        cd "$out"
        local dll
        for dll in AdbWinApi AdbWinUsbApi; do
            $cc -O2 -s -Wall -Wextra -Werror -shared -DSTANDIN_DLL=$dll \
                -o "$dll.dll" -Wl,--out-implib,"lib$dll.a" "$repo/tools/standin-adb-windows/standin-dll.c"
        done
        $cc -O2 -s -Wall -Wextra -Werror -municode -static -o adb.exe \
            "$repo/tools/standin-adb-windows/main.c" -L. -lAdbWinApi -lAdbWinUsbApi -lws2_32
        $cxx -O2 -s -Wall -Wextra -Werror -static -o gnirehtet.exe "$repo/tools/relay/main.cpp" -lws2_32
    )
}

# Helpers of the wine checks, never bundled: one reads the tray icon's tool tip back, one holds
# a file open so that the installer cannot replace it.
build_wine_check_tools() {
    local out=$builds/wine-check-tools
    mkdir -p "$out"
    x86_64-w64-mingw32-gcc-posix -O2 -s -Wall -Wextra -Werror -o "$out/tooltiptext.exe" \
        "$repo/tools/wine-check/tooltiptext.c"
    x86_64-w64-mingw32-gcc-posix -O2 -s -Wall -Wextra -Werror -municode -o "$out/holdfile.exe" \
        "$repo/tools/wine-check/holdfile.c"
}

build_program() {
    local arch=$1 tools=$2 build=$builds/$1 testing=OFF targets=(TernilInternet portownerprobe)
    # The test programs run under wine64, so only the 64-bit twin builds them.
    if [ "$arch" = x86_64 ]; then
        testing=ON
        targets+=(tst_filetrust_windows)
    fi
    say "Building TernilInternet.exe for $arch (tools from $tools)"
    nice -n 19 cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" \
        -DCMAKE_PREFIX_PATH="$cache/qt5-static-$arch" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=$testing -DTERNIL_WERROR=ON -DTERNIL_TOOLS_DIR="$tools" >"$build.configure.log" 2>&1 \
        || { cat "$build.configure.log"; exit 1; }
    nice -n 19 cmake --build "$build" --target "${targets[@]}" -j "$jobs"
    ls -l "$build/TernilInternet.exe"
}

# The installer around a built program: x86-unicode around the 32-bit one, amd64-unicode around
# the 64-bit twin that wine64 can run. SIGN, when given, is a command that signs the file it is
# given in place; makensis runs it on the uninstaller and on the installer.
build_installer() {
    local arch=$1 program=$2 output=$3 sign=${4:-} target=x86-unicode
    [ "$arch" = x86_64 ] && target=amd64-unicode
    say "Building the installer for $arch ($target) around $program"
    local defines=(-DTARGET="$target" -DPROGRAM="$(realpath "$program")" -DOUTFILE="$(realpath -m "$output")")
    [ -z "$sign" ] || defines+=(-DSIGN="$sign")
    makensis -V2 -WX -INPUTCHARSET UTF8 "${defines[@]}" "$repo/resources/installer.nsi" \
        || { echo "makensis failed for $arch" >&2; exit 1; }
    ls -l "$output"
}

checking_only_banner() {
    cat <<'EOF'

  **********************************************************************************
  **  FOR CHECKING ONLY, DO NOT SHIP: these executables carry STAND-INS, an adb   **
  **  that answers "no devices" (or, with a file beside it, as for one emulated   **
  **  device) and a relay that only echoes on 31416.                              **
  **  For the real program set TERNIL_TOOLS_DIR to a folder with the real         **
  **  platform-tools adb.exe, AdbWinApi.dll, AdbWinUsbApi.dll and gnirehtet.exe.  **
  **********************************************************************************
EOF
}

main() {
    say "Packages"
    install_packages
    fetch_qt_source
    posix_compilers
    build_qt i686
    $i686_only || build_qt x86_64
    if $qt_only; then
        say "Done (static Qt only)"
        exit 0
    fi

    say "Stand-in tools (adb, its two DLLs, the relay): FOR CHECKING ONLY"
    build_standin_tools i686
    $i686_only || build_standin_tools x86_64
    if [ -n "${TERNIL_TOOLS_DIR:-}" ]; then
        tools32=$TERNIL_TOOLS_DIR
        shipping=true
    else
        tools32=$builds/standin-tools-i686
        shipping=false
        checking_only_banner
    fi
    build_program i686 "$tools32"
    $i686_only || build_program x86_64 "$builds/standin-tools-x86_64"
    # windows-release.sh makes its own installer around the signed program.
    if ! $i686_only; then
        build_installer i686 "$builds/i686/TernilInternet.exe" "$builds/i686/TernilInternetSetup.exe"
        build_installer x86_64 "$builds/x86_64/TernilInternet.exe" "$builds/x86_64/TernilInternetSetup.exe"
    fi

    say "Checks"
    status=0
    "$repo/scripts/windows-check.sh" exe "$builds/i686/TernilInternet.exe" || status=1
    if ! $i686_only; then
        "$repo/scripts/windows-check.sh" setup-exe "$builds/i686/TernilInternetSetup.exe" || status=1
    fi
    if ! $i686_only; then
        "$repo/scripts/windows-check.sh" release "$builds/i686/TernilInternet.exe" "$builds/standin-tools-i686" \
            "$builds/standin-tools-x86_64" "$builds/release-check" || status=1
    fi
    if $run_wine; then
        build_wine_check_tools
        "$repo/scripts/windows-check.sh" wine "$builds/x86_64/TernilInternet.exe" "$cache/wine" \
            "$builds/wine-run" || status=1
        "$repo/scripts/windows-check.sh" installer "$builds/x86_64/TernilInternetSetup.exe" "$cache/wine" \
            "$builds/wine-installer" "$builds/x86_64/TernilInternet.exe" || status=1
    fi

    say "Done in $((SECONDS - started)) s"
    ls -l "$builds/i686/TernilInternet.exe"
    $i686_only || ls -l "$builds/x86_64/TernilInternet.exe"
    if ! $shipping; then
        checking_only_banner
    fi
    return $status
}

# The whole file is read before anything runs, so editing it during a run is harmless.
main "$@"; exit $?
