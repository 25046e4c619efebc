; The uninstaller's first page: configuration, ledger and logs in %ProgramData%\qvrhost stay
; for a later install unless the box is ticked. Silent: Uninstall.exe /S /REMOVEDATA.
!include nsDialogs.nsh
!include FileFunc.nsh
Var qvrRemoveData
Var qvrRemoveDataBox
UninstPage custom un.qvrDataPage un.qvrDataPageLeave

Function un.qvrDataPage
  !insertmacro MUI_HEADER_TEXT "Configuration, ledger and logs" "What happens to the data of qvrhost"
  nsDialogs::Create 1018
  Pop $0
  SetShellVarContext all
  ${NSD_CreateLabel} 0 0 100% 40u "The configuration (qvrhost.toml), the ledger of commands and the log files in $APPDATA\qvrhost stay where they are, for a later install, unless you tick the box below."
  Pop $0
  ${NSD_CreateCheckbox} 0 48u 100% 12u "&Remove the configuration, the ledger and the logs too"
  Pop $qvrRemoveDataBox
  StrCmp $qvrRemoveData ${BST_CHECKED} 0 qvrBoxShown
    ${NSD_Check} $qvrRemoveDataBox
  qvrBoxShown:
  nsDialogs::Show
FunctionEnd

Function un.qvrDataPageLeave
  ${NSD_GetState} $qvrRemoveDataBox $qvrRemoveData
FunctionEnd
