# What an installation holds beyond the programs: the host library as a package for people
# who build plug-ins against it, the systemd unit and system user, the example configuration,
# the documentation, and the Debian package made from all of it (cpack -G DEB).
include(CMakePackageConfigHelpers)

set(QVR_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QVRBASE")
set(QVR_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(QVR_DOC_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/doc/qvrhost")
set(QVR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
set(QVR_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the systemd-sysusers entry is installed, relative to the prefix")

# --- QVRBASE: library, headers, CMake package, pkg-config file ---
# (The library itself is installed with its target, in host/.)
file(GLOB QVR_HOST_HEADERS ${PROJECT_SOURCE_DIR}/host/*.h)
install(FILES ${QVR_HOST_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvr/host)
foreach(backend posix win32)
    file(GLOB QVR_BACKEND_HEADERS ${PROJECT_SOURCE_DIR}/host/${backend}/*.h)
    if(QVR_BACKEND_HEADERS)
        install(FILES ${QVR_BACKEND_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvr/host/${backend})
    endif()
endforeach()
install(EXPORT QVRBASETargets NAMESPACE QVRBASE:: DESTINATION ${QVR_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QVRBASEConfig.cmake.in
    ${CMAKE_BINARY_DIR}/QVRBASEConfig.cmake
    INSTALL_DESTINATION ${QVR_CMAKE_PACKAGE_DIR}
    PATH_VARS QVR_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QVRBASEConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QVRBASEConfig.cmake ${CMAKE_BINARY_DIR}/QVRBASEConfigVersion.cmake
    DESTINATION ${QVR_CMAKE_PACKAGE_DIR})

# The pkg-config file finds its prefix from its own place, so it holds for any --prefix.
file(RELATIVE_PATH QVR_PC_PREFIX_FROM_PCDIR
    ${CMAKE_INSTALL_PREFIX}/${QVR_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QVR_PC_PREFIX_FROM_PCDIR "${QVR_PC_PREFIX_FROM_PCDIR}")
set(QVR_PC_DL "")
if(CMAKE_DL_LIBS)
    set(QVR_PC_DL "-l${CMAKE_DL_LIBS}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/QVRBASE.pc.in ${CMAKE_BINARY_DIR}/QVRBASE.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/QVRBASE.pc DESTINATION ${QVR_PKGCONFIG_DIR})

# --- systemd: the unit (paths of the prefix installed to), the system user ---
install(CODE "
set(QVR_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/examples/qvrhost.service.in\")
set(QVR_UNIT_DIR \"${QVR_SYSTEMD_UNIT_DIR}\")
set(QVR_BIN_REL \"${CMAKE_INSTALL_BINDIR}\")
set(QVR_DOC_REL \"${QVR_DOC_INSTALL_DIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallServiceFiles.cmake\")
")
install(FILES ${PROJECT_SOURCE_DIR}/examples/qvr.sysusers.conf
    DESTINATION ${QVR_SYSUSERS_DIR} RENAME qvr.conf)

# --- the documentation ---
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QVR_DOC_INSTALL_DIR})

# --- the example configuration as the configuration, where there is none (not in the
# package: there the maintainer script does it, so that dpkg never owns the file) ---
install(CODE "
set(QVR_EXAMPLE_CONFIG \"${PROJECT_SOURCE_DIR}/examples/qvrhost.toml\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallConfigFile.cmake\")
" COMPONENT SystemConfiguration)

# --- the Debian package ---
set(CPACK_PACKAGE_NAME "qvrhost")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "QVR maintainers <qvr@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "QVR telemetry acquisition host with the GPRS serial channel plug-in")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Everything but the configuration file, which postinst puts in place.
get_cmake_property(QVR_ALL_COMPONENTS COMPONENTS)
list(REMOVE_ITEM QVR_ALL_COMPONENTS SystemConfiguration)
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component ${QVR_ALL_COMPONENTS})
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${component};/")
endforeach()
include(CPack)
