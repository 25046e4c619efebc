; Before the components' files: a running service holds qvrhost.exe and its DLLs open, and
; Windows replaces no file in use. It is started again at the end when it ran.
Var qvrWasRunning
Section "-qvrhost stopped while its files are replaced"
  StrCpy $qvrWasRunning "1"
  ExecWait '"$SYSDIR\net.exe" stop qvrhost' $qvrWasRunning
SectionEnd
