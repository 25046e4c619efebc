# Runs at install time (cmake --install, cpack): writes the systemd unit with the paths of the
# prefix actually installed to, which --prefix may have changed since configuration.
#
# Set by the caller: QVR_UNIT_TEMPLATE, QVR_UNIT_DIR, QVR_BIN_REL, QVR_DOC_REL.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
    set(_sysconf "/etc")
else()
    set(_sysconf "${_prefix}/etc")
endif()
set(QVR_BIN_DIR "${_prefix}/${QVR_BIN_REL}")
set(QVR_DOC_DIR "${_prefix}/${QVR_DOC_REL}")
set(QVR_CONFIG_FILE "${_sysconf}/qvr/qvrhost.toml")
set(_unit "$ENV{DESTDIR}${_prefix}/${QVR_UNIT_DIR}/qvrhost.service")
configure_file("${QVR_UNIT_TEMPLATE}" "${_unit}" @ONLY)
message(STATUS "Installing: ${_unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit}")
