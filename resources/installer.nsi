; The Windows installer of Тернил.Интернет: per user, with no administrator prompt, into
; %LOCALAPPDATA%\Programs\TernilInternet, with a Start-menu shortcut, start at sign-in
; (in the tray) and an entry in "Apps & features". Made by scripts/windows-build.sh and
; scripts/windows-release.sh:
;
;   makensis -INPUTCHARSET UTF8 -DPROGRAM=<TernilInternet.exe> -DOUTFILE=<setup.exe>
;            [-DTARGET=amd64-unicode] [-DSIGN=<command that signs the file it is given>]
;            resources/installer.nsi
;
; Command line of the installer:
;   /S            silent: no window, no question
;   /NOAUTOSTART  do not start at sign-in (the box unticked); /AUTOSTART ticks it. Without
;                 either, a first install starts at sign-in and an upgrade keeps the choice.
;   /D=<folder>   another folder (last on the line, unquoted)
; The uninstaller takes /S too.
;
; A running copy is ended first through the event that it waits on (app/main.cpp) and is
; started again, in the tray, once the new program is in place.
;
; A program file that cannot be replaced or removed (a copy that the event does not reach:
; started as administrator, in another session, a build from before the event; or another
; program holding the file) stops the installer or uninstaller before it changes anything:
; a message with Retry and Cancel, or in silent mode exit code 3.

!ifndef TARGET
    !define TARGET x86-unicode
!endif
!ifndef PROGRAM | OUTFILE
    !error "define PROGRAM (the TernilInternet.exe to install) and OUTFILE (the installer to write)"
!endif
Target ${TARGET}
Unicode true
ManifestDPIAware true
RequestExecutionLevel user
; A file that cannot be written stops the installation; it is never skipped.
AllowSkipFiles off
SetCompressor /SOLID lzma

!define NAME "Тернил.Интернет"
!define VERSION "5.0.1"
!define PUBLISHER "Ternil"
!define EXE "TernilInternet.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TernilInternet"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "TernilInternet"
!define QUIT_EVENT "Local\TernilInternet.Quit"
!define SHORTCUT "$SMPROGRAMS\${NAME}.lnk"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\TernilInternet"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${NAME} ${VERSION}"

!ifdef SIGN
    ; The uninstaller is signed as it is made, before it goes into the installer.
    !uninstfinalize '"${SIGN}" "%1"' = 0
    !finalize '"${SIGN}" "%1"' = 0
!endif

!define MUI_ICON "images\logo.ico"
!define MUI_UNICON "images\logo.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить ${NAME}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "Ternil Internet"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "Установка ${NAME} ${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "${PUBLISHER}"

Var wasRunning

; Ends a running copy as «Выход» does (its relay ends with it) and waits until its program
; file is free; sets $wasRunning to 1 when there was one.
!macro END_RUNNING_COPY un
Function ${un}EndRunningCopy
    StrCpy $wasRunning 0
    ; EVENT_MODIFY_STATE
    System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "${QUIT_EVENT}") p.r0'
    ${If} $0 == 0
        Return
    ${EndIf}
    StrCpy $wasRunning 1
    DetailPrint "Завершение запущенного ${NAME}..."
    System::Call 'kernel32::SetEvent(p r0)'
    System::Call 'kernel32::CloseHandle(p r0)'
    ; The program holds the event until it ends: wait for the event to go, 20 s at most.
    StrCpy $1 0
    ${Do}
        Sleep 100
        ; SYNCHRONIZE
        System::Call 'kernel32::OpenEventW(i 0x00100000, i 0, w "${QUIT_EVENT}") p.r0'
        ${If} $0 == 0
            ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r0)'
        IntOp $1 $1 + 1
        ${If} $1 >= 200
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
                "${NAME} не завершается. Выберите «Выход» в меню его значка и нажмите «Повтор»." \
                /SD IDCANCEL IDRETRY retry
            Abort "${NAME} не завершился"
        retry:
            StrCpy $1 0
        ${EndIf}
    ${Loop}
    ; Windows lets go of the program file a moment after the process has ended.
    StrCpy $1 0
    ${DoWhile} ${FileExists} "$INSTDIR\${EXE}"
        ClearErrors
        FileOpen $0 "$INSTDIR\${EXE}" a
        ${IfNot} ${Errors}
            FileClose $0
            ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
        ${IfThen} $1 >= 100 ${|} ${Break} ${|}
        Sleep 100
    ${Loop}
FunctionEnd
!macroend
!insertmacro END_RUNNING_COPY ""
!insertmacro END_RUNNING_COPY "un."

; Gives up, changing nothing, when the program file stays busy: a copy ended before is started again.
!macro PROGRAM_FILE_BUSY un
Function ${un}ProgramFileBusy
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Файл $INSTDIR\${EXE} занят. Закройте ${NAME} (также запущенный от имени администратора или другим пользователем) и нажмите «Повтор»." \
        /SD IDCANCEL IDRETRY retry
    ${If} $wasRunning == 1
        Exec '"$INSTDIR\${EXE}" --tray'
    ${EndIf}
    SetErrorLevel 3
    Abort "Файл $INSTDIR\${EXE} занят"
retry:
FunctionEnd
!macroend
!insertmacro PROGRAM_FILE_BUSY ""
!insertmacro PROGRAM_FILE_BUSY "un."

; Returns once the installed program file, if any, can be written.
Function ProgramFileWritable
    ${DoWhile} ${FileExists} "$INSTDIR\${EXE}"
        ClearErrors
        FileOpen $0 "$INSTDIR\${EXE}" a
        ${IfNot} ${Errors}
            FileClose $0
            ${Break}
        ${EndIf}
        Call ProgramFileBusy
    ${Loop}
FunctionEnd

Section "-${NAME}" SecProgram
    SetShellVarContext current
    Call EndRunningCopy
    ; Before anything is written, so that a busy program file leaves everything as it was.
    Call ProgramFileWritable
    SetOutPath "$INSTDIR"
    File "/oname=${EXE}" "${PROGRAM}"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 SW_SHOWNORMAL "" "${NAME}"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "VersionMajor" 5
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "VersionMinor" 0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Запускать при входе в Windows" SecAutostart
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}" --tray'
SectionEnd

Section "-Finish"
    ${IfNot} ${SectionIsSelected} ${SecAutostart}
        DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${EndIf}
    ${If} $wasRunning == 1
        DetailPrint "Запуск ${NAME}"
        Exec '"$INSTDIR\${EXE}" --tray'
    ${EndIf}
SectionEnd

Function .onInit
    SetShellVarContext current
    ; An upgrade keeps the choice made before; the command line has the last word.
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
        ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
        ${If} $1 == ""
            !insertmacro UnselectSection ${SecAutostart}
        ${EndIf}
    ${EndIf}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/NOAUTOSTART" $1
    ${IfNot} ${Errors}
        !insertmacro UnselectSection ${SecAutostart}
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/AUTOSTART" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecAutostart}
    ${EndIf}
FunctionEnd

Section "Uninstall"
    SetShellVarContext current
    Call un.EndRunningCopy
    ; The program first: while it cannot be removed, nothing else is.
    ${Do}
        Delete "$INSTDIR\${EXE}"
        ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
            ${Break}
        ${EndIf}
        Call un.ProgramFileBusy
    ${Loop}
    Delete "${SHORTCUT}"
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    ; The program's log names program paths and users: it goes with the program.
    Delete "$LOCALAPPDATA\TernilInternet\*.log"
    RMDir "$LOCALAPPDATA\TernilInternet"
SectionEnd
