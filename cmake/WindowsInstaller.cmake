# The Windows installer, qvrhost-<version>-win64-setup.exe (cpack -G NSIS, with Debian's nsis):
# the zip's files under Program Files\qvrhost, the example configuration as
# %ProgramData%\qvrhost\qvrhost.toml where none is there yet (never over one), the service
# registered through qvrhost.exe --install-service, an uninstaller in Apps & features. Over an
# older install the running service is stopped before its files are replaced and started
# again after. The uninstaller removes the service and the programs; configuration, ledger
# and logs stay unless its first page's box is ticked or /REMOVEDATA is given. The SDK
# (headers, import library, CMake package: a few hundred KiB) is a component that may be
# left out; the programs are not.
set(CPACK_PACKAGE_INSTALL_DIRECTORY "qvrhost")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "qvrhost")
set(CPACK_NSIS_PACKAGE_NAME "qvrhost ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "qvrhost ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
# A 64-bit installer, as the programs are (and a 64-bit Wine runs it).
set(CPACK_NSIS_EXECUTABLE "${CMAKE_CURRENT_LIST_DIR}/makensis-amd64.sh")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/WindowsPackageNames.cmake")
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
foreach(commands CPACK_NSIS_EXTRA_INSTALL_COMMANDS CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS)
    string(REPLACE "\\" "\\\\" ${commands} "${${commands}}")
    string(REPLACE "\"" "\\\"" ${commands} "${${commands}}")
endforeach()

set(CPACK_COMPONENT_PROGRAMS_DISPLAY_NAME "qvrhost: the service, qvrctl and the plug-in")
set(CPACK_COMPONENT_PROGRAMS_REQUIRED ON)
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "SDK for plug-ins")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "The host's headers, the import library QVRBASE.dll.a and the CMake package QVRBASE, to build a plug-in with this build's mingw-w64")

# CPack's own NSIS template, with three pieces of ours at fixed places: the service stopped
# in a section before the components' files (the template's own pre-install commands run
# after them), the uninstaller's data page before its confirmation, and the removal of the
# data after the uninstall commands. Made at configure time from the template of the CMake
# that runs; a template without those places stops the configuration.
set(_qvr_nsis_template "${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in")
file(READ "${_qvr_nsis_template}" _qvr_nsis)
foreach(piece stop-before-files uninstall-data-page uninstall-data)
    file(READ "${CMAKE_CURRENT_LIST_DIR}/nsis/qvrhost-${piece}.nsh" _qvr_nsis_${piece})
endforeach()
set(_qvr_nsis_places
    "@CPACK_NSIS_COMPONENT_SECTIONS@|stop-before-files|before"
    "  !insertmacro MUI_UNPAGE_CONFIRM|uninstall-data-page|before"
    "@CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS@|uninstall-data|after")
foreach(place ${_qvr_nsis_places})
    string(REPLACE "|" ";" place "${place}")
    list(GET place 0 anchor)
    list(GET place 1 piece)
    list(GET place 2 side)
    string(FIND "${_qvr_nsis}" "${anchor}" at)
    if(at LESS 0)
        message(FATAL_ERROR "${_qvr_nsis_template} has no \"${anchor}\" for qvrhost-${piece}.nsh")
    endif()
    if(side STREQUAL "before")
        string(REPLACE "${anchor}" "${_qvr_nsis_${piece}}${anchor}" _qvr_nsis "${_qvr_nsis}")
    else()
        string(REPLACE "${anchor}" "${anchor}\n${_qvr_nsis_${piece}}" _qvr_nsis "${_qvr_nsis}")
    endif()
endforeach()
set(_qvr_nsis_dir "${CMAKE_BINARY_DIR}/cpack-nsis")
file(WRITE "${_qvr_nsis_dir}/NSIS.template.in" "${_qvr_nsis}")
set(CPACK_MODULE_PATH "${_qvr_nsis_dir}" ${CMAKE_MODULE_PATH})
