; The per-user Windows setup of TAVRO DSC Signer, built on Linux with makensis:
;   makensis -DVERSION=1.1.2 -DVERSION_QUAD=1.1.2.0 -DPROGRAM=<tavro-sign.exe>
;            -DTASK_XML=<task.xml> -DOUTFILE=<setup.exe> tavro-sign.nsi
; Installs into %LOCALAPPDATA%\Programs\tavro DSC Signer without administrator rights, writes
; the uninstaller unins000.exe there, lists the program in the user's Apps, creates the logon
; task "tavro DSC Signer" from task.xml and starts the agent. /S installs and uninstalls
; silently. A copy that is running is stopped first (see StopAgent).
; -DSIGN=<command> signs the uninstaller as it is written into the setup (the command gets
; the file's path as its argument); the release signs the program before and the setup after.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true
; The same sources give the same setup: no file dates are stored (installed files get the
; time of their installation).
SetDateSave off
!ifdef SIGN
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

!include LogicLib.nsh
!include WordFunc.nsh
!include FileFunc.nsh

!define FOLDER "tavro DSC Signer"          ; install folder and task name, as the agent expects them
!define TASK "tavro DSC Signer"
!define DISPLAY_NAME "TAVRO DSC Signer"
!define EXE "tavro-sign.exe"
!define UNINSTALLER "unins000.exe"          ; the agent also knows an installed copy by this file
!define VALUE "tavro-sign"                  ; the agent's Run and StartupApproved value
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\tavro-sign"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define STOP_WAIT_HALVES 10                 ; how long a copy has to close by itself: 5 s

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${FOLDER}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${DISPLAY_NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${DISPLAY_NAME} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "TAVRO"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 TAVRO"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Stops every running copy of the agent of this user. taskkill without /F posts WM_CLOSE to
; the program's windows, upon which the agent shuts down cleanly (its log ends with
; "stopped"); a copy that is still there after STOP_WAIT_HALVES half-seconds is ended with
; /F. taskkill runs hidden, with no console window. It also tells whether a copy still runs:
; it exits with 128 when no process has the name (tasklist cannot tell under Wine, where it
; is a stub). Asking again while a copy closes is harmless.
!macro DEFINE_STOP_AGENT prefix
Function ${prefix}StopAgent
  StrCpy $3 0
  ${Do}
    nsExec::Exec '"$SYSDIR\taskkill.exe" /IM ${EXE}'
    Pop $0
    ${If} $0 == 128
    ${OrIf} $0 == "error"
      Return
    ${EndIf}
    ${If} $3 == 0
      DetailPrint "Stopping the running ${DISPLAY_NAME}"
    ${EndIf}
    Sleep 500
    IntOp $3 $3 + 1
  ${LoopUntil} $3 >= ${STOP_WAIT_HALVES}
  DetailPrint "${DISPLAY_NAME} did not close by itself; ending it"
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${EXE}'
  Pop $0
  StrCpy $3 0
  ${Do}
    Sleep 200
    nsExec::Exec '"$SYSDIR\taskkill.exe" /IM ${EXE}'
    Pop $0
    ${If} $0 == 128
      Return
    ${EndIf}
    IntOp $3 $3 + 1
  ${LoopUntil} $3 >= ${STOP_WAIT_HALVES}
FunctionEnd
!macroend
!insertmacro DEFINE_STOP_AGENT ""
!insertmacro DEFINE_STOP_AGENT "un."

; $R0 with the five XML special characters escaped.
Function XmlEscape
  ${WordReplace} "$R0" "&" "&amp;" "+" $R0
  ${WordReplace} "$R0" "<" "&lt;" "+" $R0
  ${WordReplace} "$R0" ">" "&gt;" "+" $R0
  ${WordReplace} "$R0" '"' "&quot;" "+" $R0
  ${WordReplace} "$R0" "'" "&apos;" "+" $R0
FunctionEnd

; Writes $PLUGINSDIR\task.xml (UTF-16 with its byte-order mark) from the task template, with
; this user and this install's program path in place of @USER@ and @COMMAND@.
Function WriteTaskXml
  ReadEnvStr $R0 USERNAME
  ReadEnvStr $R1 USERDOMAIN
  ${If} $R1 != ""
    StrCpy $R0 "$R1\$R0"
  ${EndIf}
  Call XmlEscape
  StrCpy $R2 $R0
  StrCpy $R0 "$INSTDIR\${EXE}"
  Call XmlEscape
  StrCpy $R3 $R0
  FileOpen $4 "$PLUGINSDIR\task-template.xml" r
  FileOpen $5 "$PLUGINSDIR\task.xml" w
  FileWriteWord $5 0xFEFF
  ${Do}
    ClearErrors
    FileRead $4 $6
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${WordReplace} "$6" "@USER@" "$R2" "+" $6
    ${WordReplace} "$6" "@COMMAND@" "$R3" "+" $6
    FileWriteUTF16LE $5 "$6"
  ${Loop}
  FileClose $4
  FileClose $5
FunctionEnd

Section "Install"
  Call StopAgent
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; The entry in Settings > Apps (per user).
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "TAVRO"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0

  ; The logon task. When the tool fails, the agent still comes back: an installed copy that
  ; nothing starts writes its own Run entry at its first start.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\task-template.xml" "${TASK_XML}"
  Call WriteTaskXml
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Create /TN "${TASK}" /XML "$PLUGINSDIR\task.xml" /F'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The logon task could not be created ($0); the agent will add its own sign-in entry"
  ${EndIf}

  ; Start the agent now, from its own folder, without waiting for it.
  Exec '"$INSTDIR\${EXE}"'
SectionEnd

Section "Uninstall"
  Call un.StopAgent
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Delete /TN "${TASK}" /F'
  Pop $0
  DeleteRegValue HKCU "${RUN_KEY}" "${VALUE}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${VALUE}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only an empty folder is removed: files someone else put there stay. The log in
  ; %AppData%\tavro-sign is the user's and stays too.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
