; Whether the launcher or the game runs, and waiting for them: files in use
; cannot be replaced or removed, and a silent run that skipped them would end
; in "success" with the old launcher kept or half a game left.
;
; The launcher holds the named mutex "Local\QuillMoorLauncher" for as long as
; it runs (main/src/platform/windows/running_launcher_windows.cpp). The game's
; program cannot be opened for writing while it runs.

!define RUNNING_LAUNCHER_MUTEX "Local\QuillMoorLauncher"
; How long a silent run waits for them to end before it refuses (seconds).
!define SILENT_WAIT_SECONDS 15
; The exit status of a run that refused because they did not end.
!define EXIT_PROGRAMS_RUNNING 3

!macro QUILLMOOR_RUNNING_PROGRAMS un

; $R9: what runs, for the message ("" when nothing); $R8: 1 to look at the game too.
Function ${un}FindRunningPrograms
  StrCpy $R9 ""
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_LAUNCHER_MUTEX}") p .r0'
  ${If} $0 <> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $R9 "the ${PRODUCT} launcher"
  ${EndIf}
  ${If} $R8 == 1
  ${AndIf} ${FileExists} "${GAME_FOLDER}\Quillmoor.exe"
    ClearErrors
    FileOpen $0 "${GAME_FOLDER}\Quillmoor.exe" a
    ${If} ${Errors}
      ${If} $R9 == ""
        StrCpy $R9 "the game"
      ${Else}
        StrCpy $R9 "$R9 and the game"
      ${EndIf}
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
FunctionEnd

; Waits until nothing of ours runs: the player is asked to close it and retry;
; a silent run waits a while and then quits with EXIT_PROGRAMS_RUNNING.
; $R8: 1 to wait for the game too; $R7: what is stopped ("installed", "removed").
Function ${un}WaitForRunningPrograms
  StrCpy $1 0
  ${Do}
    Call ${un}FindRunningPrograms
    ${If} $R9 == ""
      Return
    ${EndIf}
    ${If} ${Silent}
      ${If} $1 >= ${SILENT_WAIT_SECONDS}
        SetErrorLevel ${EXIT_PROGRAMS_RUNNING}
        Quit
      ${EndIf}
      Sleep 1000
      IntOp $1 $1 + 1
    ${Else}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} cannot be $R7 while $R9 is running.$\r$\n$\r$\nClose it, then choose Retry. Cancel stops without changing anything." IDRETRY retry
      SetErrorLevel ${EXIT_PROGRAMS_RUNNING}
      Quit
      retry:
    ${EndIf}
  ${Loop}
FunctionEnd

!macroend
