; After the service is removed (qvrhost.exe --uninstall-service waits for it to stop): the
; data directory goes too when the page's box was ticked or /REMOVEDATA was given.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  IfErrors qvrRemoveDataAsked 0
    StrCpy $qvrRemoveData ${BST_CHECKED}
  qvrRemoveDataAsked:
  StrCmp $qvrRemoveData ${BST_CHECKED} 0 qvrDataKept
    SetShellVarContext all
    RMDir /r "$APPDATA\qvrhost"
  qvrDataKept:
