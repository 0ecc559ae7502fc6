; Per-user installer of the chancela service: installs into %LOCALAPPDATA%\Programs\chancela,
; starts the service at logon through the user's Run key, and registers an uninstaller that
; removes both. No administrator rights are needed.
; makensis -DVERSION=x.y.z -DEXE=path\to\chancela.exe -DOUTFILE=path\to\setup.exe chancela.nsi

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define NAME "chancela"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; A running copy holds its executable open: end it before the file is replaced or removed.
!macro StopService
    nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${NAME}.exe'
    Pop $0
!macroend

Section "${NAME}"
    !insertmacro StopService
    SetOutPath "$INSTDIR"
    File "/oname=${NAME}.exe" "${EXE}"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    WriteRegStr HKCU "${RUN_KEY}" "${NAME}" '"$INSTDIR\${NAME}.exe"'

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

    ; An interactive install starts the service at once; a silent one leaves that to the next
    ; logon (or to the tool that ran it).
    IfSilent +2
    Exec '"$INSTDIR\${NAME}.exe"'
SectionEnd

Section "Uninstall"
    !insertmacro StopService
    DeleteRegValue HKCU "${RUN_KEY}" "${NAME}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    Delete "$INSTDIR\${NAME}.exe"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
SectionEnd
