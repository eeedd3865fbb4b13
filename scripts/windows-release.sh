#!/usr/bin/env bash
# Makes a release of the Windows program: checks the real tools, cross-builds the 32-bit
# TernilInternet.exe with them, makes its installer TernilInternetSetup.exe (NSIS), signs both
# (and the uninstaller inside) when a code-signing certificate is given, and writes them, their
# SHA-256 checksums and a note of what they were built from into one folder.
#
# Usage: TERNIL_TOOLS_DIR=<folder> scripts/windows-release.sh [--check-tools]
#   --check-tools  check the tools and stop (nothing is built)
# Environment:
#   TERNIL_TOOLS_DIR           adb.exe, AdbWinApi.dll, AdbWinUsbApi.dll (one platform-tools release
#                              for Windows) and gnirehtet.exe (the gnirehtet release for Windows)
#   TERNIL_RELEASE_DIR         the output folder (default <repo>/build-win/release); emptied first
#   TERNIL_SIGN_PKCS12         a PKCS#12 file with the code-signing certificate and its key;
#                              unset, the program is left unsigned and the release says so
#   TERNIL_SIGN_PASSWORD_FILE  a file holding its password, or
#   TERNIL_SIGN_PASSWORD       the password itself (never give it on a command line)
#   TERNIL_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional)
#   TERNIL_SIGN_CAFILE         certificates that the signature must chain to when it is
#                              verified (default: the system's certificate bundle)
#   TERNIL_WINDOWS_CACHE, TERNIL_JOBS as for scripts/windows-build.sh
# The tools are refused unless each one is a Windows PE file: adb.exe and its two DLLs of one
# architecture, adb.exe importing AdbWinApi.dll, gnirehtet.exe a console program, and none of
# them one of the project's stand-ins.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
release=${TERNIL_RELEASE_DIR:-$repo/build-win/release}
check_only=false
for argument in "$@"; do
    case $argument in
        --check-tools) check_only=true ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown argument: $argument (try --help)" >&2; exit 2 ;;
    esac
done
refuse() { printf 'RELEASE REFUSED: %s\n' "$*" >&2; exit 1; }

tools=${TERNIL_TOOLS_DIR:-}
[ -n "$tools" ] || refuse "TERNIL_TOOLS_DIR is not set; it must name the folder with the real Windows tools"
[ -d "$tools" ] || refuse "TERNIL_TOOLS_DIR=$tools is not a folder"
tools=$(cd "$tools" && pwd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
needed=(python3 python3-pefile osslsigncode git nsis)
missing=()
for package in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Prints one line per tool (name, architecture, version, SHA-256) into tools.txt; exits 1 with
# every fault named when a tool is not what the program needs.
check_tools() {
    /usr/bin/python3 - "$tools" "$1" <<'EOF'
import hashlib, os, sys, pefile

folder, listing = sys.argv[1], sys.argv[2]
MARKER = b'TERNIL-STAND-IN'
MACHINES = {0x14c: 'i386', 0x8664: 'x86-64', 0xaa64: 'arm64', 0x1c4: 'arm'}
faults, lines, machines = [], [], {}

def version(pe):
    strings = {}
    for info in getattr(pe, 'FileInfo', []):
        for block in info:
            for table in getattr(block, 'StringTable', []):
                strings.update(table.entries)
    text = strings.get(b'ProductVersion') or strings.get(b'FileVersion')
    if text:
        return text.decode('utf-8', 'replace').strip()
    if hasattr(pe, 'VS_FIXEDFILEINFO'):
        fixed = pe.VS_FIXEDFILEINFO[0]
        return '%d.%d.%d.%d' % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xffff,
                                fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xffff)
    return 'no version resource'

for name in ('adb.exe', 'AdbWinApi.dll', 'AdbWinUsbApi.dll', 'gnirehtet.exe'):
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        faults.append('%s: missing from %s' % (name, folder))
        continue
    data = open(path, 'rb').read()
    if MARKER in data:
        faults.append('%s: this is one of the project\'s stand-ins (for checking only), not the real tool' % name)
    try:
        pe = pefile.PE(data=data)
    except pefile.PEFormatError as error:
        kind = 'an ELF program' if data[:4] == b'\x7fELF' else 'not a Windows PE file (%s)' % error
        faults.append('%s: %s' % (name, kind))
        continue
    machine = MACHINES.get(pe.FILE_HEADER.Machine, hex(pe.FILE_HEADER.Machine))
    is_dll = bool(pe.FILE_HEADER.Characteristics & 0x2000)
    if name.endswith('.dll') != is_dll:
        faults.append('%s: a Windows %s, not a %s' % (name, 'DLL' if is_dll else 'program',
                                                      'DLL' if name.endswith('.dll') else 'program'))
    if name != 'gnirehtet.exe':
        machines[name] = machine
    if name == 'adb.exe':
        imports = {entry.dll.decode('ascii', 'replace').lower()
                   for entry in getattr(pe, 'DIRECTORY_ENTRY_IMPORT', [])}
        if 'adbwinapi.dll' not in imports:
            faults.append('adb.exe: does not import AdbWinApi.dll (imports: %s)' % (', '.join(sorted(imports)) or 'none'))
    if name == 'gnirehtet.exe' and pe.OPTIONAL_HEADER.Subsystem != 3:
        faults.append('gnirehtet.exe: not a console program (subsystem %d, a console program has 3)'
                      % pe.OPTIONAL_HEADER.Subsystem)
    lines.append('%-17s %-7s %-22s sha256 %s' % (name, machine, version(pe), hashlib.sha256(data).hexdigest()))

if len(set(machines.values())) > 1:
    faults.append('adb.exe and its DLLs are of different architectures: %s'
                  % ', '.join('%s %s' % item for item in sorted(machines.items())))
print('\n'.join(lines))
open(listing, 'w').write('\n'.join(lines) + '\n')
for fault in faults:
    print('RELEASE REFUSED: ' + fault, file=sys.stderr)
sys.exit(1 if faults else 0)
EOF
}

# The installer around the released program; with a certificate makensis signs the uninstaller
# as it makes it and the installer at the end.
release_installer() {
    echo "== Installer around $release/TernilInternet.exe"
    local defines=(-DTARGET=x86-unicode -DPROGRAM="$release/TernilInternet.exe" -DOUTFILE="$release/TernilInternetSetup.exe")
    $signing && defines+=(-DSIGN="$signer")
    if ! makensis -V2 -WX -INPUTCHARSET UTF8 "${defines[@]}" "$repo/resources/installer.nsi"; then
        rm -rf "$release"
        refuse "makensis could not make the installer"
    fi
    if $signing; then
        # The uninstaller first, then the installer that carries it.
        [ "$(wc -l <"$signed_log")" -eq 3 ] && [ "$(tail -n1 "$signed_log")" = "$release/TernilInternetSetup.exe" ] \
            || { rm -rf "$release"; refuse "makensis did not have the uninstaller and the installer signed: $(xargs <"$signed_log")"; }
        verify_signature "$release/TernilInternetSetup.exe"
        installer_signature="signed as the program, its uninstaller too; osslsigncode verify passed"
    else
        installer_signature="UNSIGNED, its uninstaller too"
    fi
}

echo "== Tools in $tools"
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
check_tools "$listing" || exit 1
if $check_only; then
    echo "The tools are fit for a release."
    exit 0
fi

# The signing inputs are checked before the long build.
signing=false
if [ -n "${TERNIL_SIGN_PKCS12:-}" ]; then
    [ -f "$TERNIL_SIGN_PKCS12" ] || refuse "TERNIL_SIGN_PKCS12=$TERNIL_SIGN_PKCS12 is not a file"
    if [ -n "${TERNIL_SIGN_PASSWORD_FILE:-}" ]; then
        [ -r "$TERNIL_SIGN_PASSWORD_FILE" ] || refuse "cannot read TERNIL_SIGN_PASSWORD_FILE=$TERNIL_SIGN_PASSWORD_FILE"
    elif [ -z "${TERNIL_SIGN_PASSWORD+set}" ]; then
        refuse "TERNIL_SIGN_PKCS12 is set but neither TERNIL_SIGN_PASSWORD_FILE nor TERNIL_SIGN_PASSWORD"
    fi
    signing=true
    # makensis runs the signer from the installer script's folder.
    export TERNIL_SIGN_PKCS12
    TERNIL_SIGN_PKCS12=$(realpath "$TERNIL_SIGN_PKCS12")
    if [ -n "${TERNIL_SIGN_PASSWORD_FILE:-}" ]; then
        export TERNIL_SIGN_PASSWORD_FILE
        TERNIL_SIGN_PASSWORD_FILE=$(realpath "$TERNIL_SIGN_PASSWORD_FILE")
    else
        export TERNIL_SIGN_PASSWORD
    fi
    [ -z "${TERNIL_SIGN_TIMESTAMP_URL:-}" ] || export TERNIL_SIGN_TIMESTAMP_URL
fi

commit=$(git -C "$repo" rev-parse HEAD)
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] || commit="$commit, with uncommitted changes"

echo "== Building the 32-bit program with these tools"
build=$repo/build-win/release-build
TERNIL_WINDOWS_BUILD=$build TERNIL_TOOLS_DIR=$tools "$repo/scripts/windows-build.sh" --i686-only --no-wine
program=$build/i686/TernilInternet.exe
grep -q 'TERNIL-STAND-IN' "$program" && refuse "the built program carries a stand-in tool"

rm -rf "$release"
mkdir -p "$release"
# The signer signs the file it is given in place; makensis calls it for the uninstaller and the
# installer. The password reaches osslsigncode on standard input only.
signer=$(mktemp -d)/sign
signed_log=$signer.log
cat >"$signer" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
sign=(osslsigncode sign -pkcs12 "$TERNIL_SIGN_PKCS12" -h sha256 -n "Ternil Internet" -readpass -)
[ -z "${TERNIL_SIGN_TIMESTAMP_URL:-}" ] || sign+=(-ts "$TERNIL_SIGN_TIMESTAMP_URL")
if [ -n "${TERNIL_SIGN_PASSWORD_FILE:-}" ]; then
    "${sign[@]}" -in "$1" -out "$1.signed" <"$TERNIL_SIGN_PASSWORD_FILE" >/dev/null
else
    printf '%s' "$TERNIL_SIGN_PASSWORD" | "${sign[@]}" -in "$1" -out "$1.signed" >/dev/null
fi
mv -f "$1.signed" "$1"
echo "$1" >>"$0.log"
EOF
chmod 700 "$signer"
trap 'rm -f "$listing"; rm -rf "$(dirname "$signer")"' EXIT

# verify_signature FILE: osslsigncode must accept it, chained to TERNIL_SIGN_CAFILE when given.
verify_signature() {
    local verify=(osslsigncode verify -in "$1")
    [ -z "${TERNIL_SIGN_CAFILE:-}" ] || verify+=(-CAfile "$TERNIL_SIGN_CAFILE")
    if ! "${verify[@]}" >"$release.verify.log" 2>&1; then
        cat "$release.verify.log"
        rm -rf "$release" "$release.verify.log"
        refuse "the signature of $(basename "$1") does not verify (osslsigncode verify, output above)"
    fi
    grep -E '^(Signer #0:|[[:space:]]+Subject:|Message digest algorithm|Signature verification)' "$release.verify.log" | head -n 4
    rm -f "$release.verify.log"
}

cp "$program" "$release/TernilInternet.exe"
if $signing; then
    echo "== Signing with $TERNIL_SIGN_PKCS12 (SHA-256 Authenticode${TERNIL_SIGN_TIMESTAMP_URL:+, time-stamped by $TERNIL_SIGN_TIMESTAMP_URL})"
    "$signer" "$release/TernilInternet.exe" || { rm -rf "$release"; refuse "osslsigncode could not sign the program"; }
    verify_signature "$release/TernilInternet.exe"
    signature="signed (SHA-256 Authenticode) with $(basename "$TERNIL_SIGN_PKCS12")${TERNIL_SIGN_TIMESTAMP_URL:+, time-stamped by $TERNIL_SIGN_TIMESTAMP_URL}; osslsigncode verify passed"
else
    signature="UNSIGNED: no code-signing certificate was given (TERNIL_SIGN_PKCS12)"
fi

release_installer
(cd "$release" && sha256sum TernilInternet.exe TernilInternetSetup.exe >SHA256SUMS)
{
    echo "Ternil Internet $(sed -n 's/^project(TernilInternet VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt"), 32-bit Windows program"
    echo "Built $(date -u '+%Y-%m-%d %H:%M UTC') from commit $commit"
    echo "Signature: $signature"
    echo "Installer: TernilInternetSetup.exe (NSIS, x86-unicode), around this TernilInternet.exe; $installer_signature"
    echo
    echo "Bundled tools (name, architecture, version, SHA-256):"
    cat "$listing"
} >"$release/RELEASE.txt"

echo
echo "== Release in $release"
ls -l "$release"
cat "$release/RELEASE.txt"
$signing || printf '\n  THE PROGRAM AND ITS INSTALLER ARE UNSIGNED: SmartScreen and antivirus products will warn about them.\n'
