; The game's files, removed by the launcher itself (--remove-game-files): it
; reads the install manifest with the very rules its updates use (names
; outside the ANSI code page included, which NSIS's file reading would lose),
; walks no link or junction, and knows where its updates stage. The
; uninstaller removes what the launcher installed; anything else in the game's
; folder (saves, the player's own files) goes only when the player agrees, and
; a silent uninstall keeps it.

!define GAME_FOLDER "${GAME_FILES}\data"
; Exit statuses of the launcher's step (main/src/game_files_step.h).
!define GAME_FILES_GONE 0
!define OTHER_FILES_STAY 3
; How many of the names that stay the question shows.
!define NAMES_SHOWN 8

Var GameFilesLeft
Var GameFilesLeftCount

; Reads the launcher's report (UTF-16, a line each) into $GameFilesLeft, the
; first NAMES_SHOWN lines, and $GameFilesLeftCount.
Function un.ReadRemovalReport
  StrCpy $GameFilesLeft ""
  StrCpy $GameFilesLeftCount 0
  ClearErrors
  FileOpen $0 "$PLUGINSDIR\game-files-left.txt" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileReadUTF16LE $0 $1
    ${If} ${Errors}
      ${ExitDo}
    ${EndIf}
    StrCpy $2 $1 2 -2
    ${If} $2 == "$\r$\n"
      StrCpy $1 $1 -2
    ${EndIf}
    ${If} $1 != ""
      IntOp $GameFilesLeftCount $GameFilesLeftCount + 1
      ${If} $GameFilesLeftCount <= ${NAMES_SHOWN}
        StrCpy $GameFilesLeft "$GameFilesLeft$\r$\n      $1"
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $0
FunctionEnd

; $0: the launcher's exit status for the step named in $1 ("installed", "everything").
Function un.RunGameFilesStep
  ExecWait '"$INSTDIR\${LAUNCHER}" --remove-game-files=$1 "--removal-report=$PLUGINSDIR\game-files-left.txt"' $0
FunctionEnd

Function un.ReportGameFilesFailure
  Call un.ReadRemovalReport
  MessageBox MB_OK|MB_ICONEXCLAMATION "The game files in ${GAME_FOLDER} could not all be removed:$GameFilesLeft" /SD IDOK
  SetErrorLevel 2
FunctionEnd

Function un.RemoveGameFiles
  ${IfNot} ${FileExists} "$INSTDIR\${LAUNCHER}"
    MessageBox MB_OK|MB_ICONINFORMATION "The launcher is missing, so the game files in ${GAME_FOLDER} stay where they are." /SD IDOK
    Return
  ${EndIf}
  StrCpy $1 installed
  Call un.RunGameFilesStep
  ${If} $0 == ${GAME_FILES_GONE}
    Return
  ${ElseIf} $0 != ${OTHER_FILES_STAY}
    Call un.ReportGameFilesFailure
    Return
  ${EndIf}
  Call un.ReadRemovalReport
  StrCpy $2 ""
  ${If} $GameFilesLeftCount > ${NAMES_SHOWN}
    IntOp $3 $GameFilesLeftCount - ${NAMES_SHOWN}
    StrCpy $2 "$\r$\n      and $3 more"
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "The game files that ${PRODUCT} installed have been removed.$\r$\n$\r$\nThe game's folder ${GAME_FOLDER} still holds $GameFilesLeftCount files or folders that ${PRODUCT} did not install, such as saved games:$GameFilesLeft$2$\r$\n$\r$\nDelete them as well? A link or junction among them is removed itself; the folder it leads to is kept." /SD IDNO IDYES delete_the_rest
  Return
  delete_the_rest:
  StrCpy $1 everything
  Call un.RunGameFilesStep
  ${If} $0 != ${GAME_FILES_GONE}
    Call un.ReportGameFilesFailure
  ${EndIf}
FunctionEnd
