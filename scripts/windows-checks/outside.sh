# From outside, without running anything: the 32-bit program (PE32/i386, GUI subsystem,
# imports, and through pe-check.py its version resource, icon sizes, the four static Qt
# plugins, the one-copy guard and the bundle's paths) and the 32-bit installer (PE32/i386
# GUI program, version block naming 5.0.1, the program's icon).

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

    # The resources, the plugins and the bundle; it prints its own PASS/FAIL lines.
    $python "$checks/pe-check.py" program "$exe"
    failures=$((failures + $?))
}

check_setup_exe() {
    echo "Checking $exe ($(stat -c %s "$exe") bytes)"
    local kind
    kind=$(file -b "$exe")
    echo "      file: $kind"
    check "the installer is a PE32 GUI program for i386" \
        bash -c '[[ $1 == "PE32 executable (GUI) Intel 80386"* ]]' _ "$kind"
    $python "$checks/pe-check.py" setup "$exe" "$images/logo.ico"
    failures=$((failures + $?))
}
