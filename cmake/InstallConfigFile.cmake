# Runs at install time: puts the example configuration (without its commands) in place as
# SYSCONFDIR/qvr/qvrhost.toml
# only where there is none, so that a reinstall never overwrites a configuration in use.
#
# Set by the caller: QVR_EXAMPLE_CONFIG.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_target "$ENV{DESTDIR}/etc/qvr/qvrhost.toml")
else()
    set(_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/etc/qvr/qvrhost.toml")
endif()
if(EXISTS "${_target}")
    message(STATUS "Kept: ${_target} (a configuration is there already)")
else()
    get_filename_component(_dir "${_target}" DIRECTORY)
    file(MAKE_DIRECTORY "${_dir}")
    configure_file("${QVR_EXAMPLE_CONFIG}" "${_target}" COPYONLY)
    message(STATUS "Installing: ${_target}")
endif()
