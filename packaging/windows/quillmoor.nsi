; The Quill Moor installer: a per-user install of the launcher that needs no
; administrator rights. Built by scripts/package-windows, which passes:
;   VERSION        the launcher's version (a.b.c)
;   DISPLAY_VERSION  optional: the version Apps & features shows (the
;                  launcher's QUILLMOOR_LAUNCHER_VERSION); VERSION by default
;   LAUNCHER_EXE   the launcher to install (already signed when signing is on)
;   ICON           the launcher's icon file
;   OUTFILE        where the installer goes
;   HOST_URL       the game's web site, shown in Apps & features
;   SIGN_UNINSTALLER  optional: a command that signs the file given to it, run
;                  on the uninstaller while it is built
;
; Switches of a silent install: /S, and /DESKTOP=1 for a desktop shortcut.
; The uninstaller asks before it removes anything; /S removes without asking,
; and keeps what the launcher did not install. Both wait for a running
; launcher (and the uninstaller for the game); /S waits a while, then exits
; with status 3 (running_programs.nsh).

; The launcher is a 64-bit program; so is its installer (Unicode).
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!ifndef DISPLAY_VERSION
  !define DISPLAY_VERSION "${VERSION}"
!endif
!define PRODUCT "Quill Moor"
!define PUBLISHER "Tarnwick"
!define LAUNCHER "quillmoor-launcher.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillMoor"
; What the launcher keeps for the player: the installed game build and the
; folders and records beside it (data, data.previous, data.incoming, ...).
!define GAME_FILES "$LOCALAPPDATA\tarnwick\QLR"
!include "${__FILEDIR__}\game_files.nsh"
!include "${__FILEDIR__}\running_programs.nsh"
!insertmacro QUILLMOOR_RUNNING_PROGRAMS ""
!insertmacro QUILLMOOR_RUNNING_PROGRAMS "un."

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
; A file in use fails the install rather than being skipped, which a silent
; install would report as success.
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright ${PUBLISHER}"

!ifdef SIGN_UNINSTALLER
  !uninstfinalize '"${SIGN_UNINSTALLER}" "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be removed from your computer: the launcher and its shortcuts, its entry in Apps & features, and the game files it installed in ${GAME_FOLDER} (the files its install manifest lists, its version record, and what unfinished updates left beside them). Saved games and other files there that ${PRODUCT} did not install stay, unless you agree to delete them when asked."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Section "${PRODUCT}" SecLauncher
  SectionIn RO
  StrCpy $R8 0
  StrCpy $R7 "installed"
  Call WaitForRunningPrograms
  SetOutPath "$INSTDIR"
  File "/oname=${LAUNCHER}" "${LAUNCHER_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}"
  ; Reads every installed file and puts back what differs.
  CreateShortcut "$SMPROGRAMS\Repair ${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}" "--verify"
  Call WriteAppsEntry
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}"
SectionEnd

; The entry in Apps & features (per user, so HKCU).
Function WriteAppsEntry
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER},0"
  ; The launcher's own release version, which its own update writes here too.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${DISPLAY_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${HOST_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
FunctionEnd

Function .onInit
  SetShellVarContext current
  ; A reinstall keeps the desktop shortcut the player chose before.
  ${If} ${FileExists} "$DESKTOP\${PRODUCT}.lnk"
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/DESKTOP=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == "1"
      !insertmacro SelectSection ${SecDesktop}
    ${Else}
      !insertmacro UnselectSection ${SecDesktop}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
  InitPluginsDir
FunctionEnd

Section "Uninstall"
  StrCpy $R8 1
  StrCpy $R7 "removed"
  Call un.WaitForRunningPrograms
  ; While the launcher is still there to do it.
  Call un.RemoveGameFiles
  Delete "$INSTDIR\${LAUNCHER}"
  ; What the launcher's own update keeps beside it until its next start.
  Delete "$INSTDIR\${LAUNCHER}.old"
  Delete "$INSTDIR\${LAUNCHER}.new"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only an empty folder goes: the player may have put files of their own there.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\Repair ${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  ; The launcher's logs (launcher.log and its rotated launcher.N.log), which
  ; the step above may have written to; then only empty folders: what the
  ; player kept stays, and no link is followed.
  ${If} "$LOCALAPPDATA" != ""
    Delete "${GAME_FILES}\logs\launcher.log"
    Delete "${GAME_FILES}\logs\launcher.?.log"
    RMDir "${GAME_FILES}\logs"
    RMDir "${GAME_FILES}"
    RMDir "$LOCALAPPDATA\tarnwick"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
