# The Windows installer, qvrhost-<version>-win64-setup.exe (cpack -G NSIS, with Debian's nsis):
# the zip's files under Program Files\qvrhost, the example configuration as
# %ProgramData%\qvrhost\qvrhost.toml where none is there yet (never over one), the service
# registered through qvrhost.exe --install-service, an uninstaller in Apps & features. Over an
# older install the running service is stopped before its files are replaced and started
# again after. The uninstaller removes the service and the programs; configuration, ledger
# and logs stay.
set(CPACK_PACKAGE_INSTALL_DIRECTORY "qvrhost")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "qvrhost")
set(CPACK_NSIS_PACKAGE_NAME "qvrhost ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "qvrhost ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
# A 64-bit installer, as the programs are (and a 64-bit Wine runs it).
set(CPACK_NSIS_EXECUTABLE "${CMAKE_CURRENT_LIST_DIR}/makensis-amd64.sh")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/WindowsPackageNames.cmake")
set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS [=[
Var /GLOBAL qvrWasRunning
ExecWait '"$SYSDIR\net.exe" stop qvrhost' $qvrWasRunning
]=])
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
SetShellVarContext all
CreateDirectory "$APPDATA\qvrhost"
IfFileExists "$APPDATA\qvrhost\qvrhost.toml" +2 0
CopyFiles /SILENT "$INSTDIR\examples\qvrhost.toml" "$APPDATA\qvrhost\qvrhost.toml"
ExecWait '"$INSTDIR\qvrhost.exe" --install-service'
StrCmp $qvrWasRunning "0" 0 +2
ExecWait '"$SYSDIR\net.exe" start qvrhost'
]=])
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
ExecWait '"$INSTDIR\qvrhost.exe" --uninstall-service'
]=])
# CPackConfig.cmake holds each value in a quoted argument, read once more by cpack: the
# backslashes and quotes of the NSIS commands are escaped for that reading.
foreach(commands CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS CPACK_NSIS_EXTRA_INSTALL_COMMANDS
        CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS)
    string(REPLACE "\\" "\\\\" ${commands} "${${commands}}")
    string(REPLACE "\"" "\\\"" ${commands} "${${commands}}")
endforeach()
