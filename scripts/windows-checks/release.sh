# scripts/windows-release.sh against the stand-ins: refused as they are, refused for a tool
# of the wrong kind (naming it), and with the marker taken out (unmark-standins.py) and a
# throw-away certificate, a signed program whose signature verifies and whose checksum
# matches; without a certificate, a release that says plainly it is unsigned.

check_release() {
    local standins32=$1 standins64=$2 out=$3 release_sh=$repo/scripts/windows-release.sh
    rm -rf "$out"
    mkdir -p "$out"

    local output status
    output=$(TERNIL_TOOLS_DIR=$standins32 "$release_sh" --check-tools 2>&1)
    status=$?
    check "the release refuses the stand-ins as they are" \
        bash -c '[ "$1" -ne 0 ] && [ "$(grep -c "stand-ins (for checking only)" <<<"$2")" -eq 4 ]' _ "$status" "$output"

    mkdir -p "$out/tools32" "$out/tools64"
    $python "$checks/unmark-standins.py" "$standins32" "$out/tools32"
    $python "$checks/unmark-standins.py" "$standins64" "$out/tools64"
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
    commit=$(git -C "$repo" rev-parse HEAD)
    TERNIL_TOOLS_DIR=$out/tools32 TERNIL_RELEASE_DIR=$release TERNIL_SIGN_PKCS12=$out/cert.p12 \
        TERNIL_SIGN_PASSWORD=$password TERNIL_SIGN_CAFILE=$out/cert.pem "$release_sh" >"$out/signed.log" 2>&1
    status=$?
    check "a release with the unmarked stand-ins and a self-signed certificate finishes" test "$status" -eq 0
    [ "$status" -eq 0 ] || tail -n 30 "$out/signed.log"
    check "it holds the program, its installer, SHA256SUMS and RELEASE.txt, nothing else" \
        test "$(ls "$release" 2>/dev/null | xargs)" = "RELEASE.txt SHA256SUMS TernilInternet.exe TernilInternetSetup.exe"
    check "osslsigncode verify accepts the installer's signature (SHA-256, the given certificate)" \
        signed_by_throwaway "$release/TernilInternetSetup.exe" "$out/cert.pem"
    check "the release's installer is the 32-bit one, its uninstaller signed too (RELEASE.txt)" bash -c \
        '[[ $(file -b "$1") == "PE32 executable (GUI) Intel 80386"* ]] &&
         grep -q "^Installer: TernilInternetSetup.exe (NSIS, x86-unicode).*signed as the program, its uninstaller too" "$2"' \
        _ "$release/TernilInternetSetup.exe" "$release/RELEASE.txt"
    check "osslsigncode verify accepts the signature (the certificate trusted)" \
        bash -c 'osslsigncode verify -in "$1" -CAfile "$2" >/dev/null 2>&1' _ "$release/TernilInternet.exe" "$out/cert.pem"
    check "the signature is SHA-256 by the given certificate" \
        signed_by_throwaway "$release/TernilInternet.exe" "$out/cert.pem"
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

# signed_by_throwaway FILE CERT: osslsigncode verifies a SHA-256 signature by the check's certificate.
signed_by_throwaway() {
    local report
    report=$(osslsigncode verify -in "$1" -CAfile "$2")
    grep -q "Message digest algorithm  : SHA256" <<<"$report" && grep -q "Subject: /CN=Ternil release check" <<<"$report"
}
