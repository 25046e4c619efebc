# What an installation holds beyond the programs: the host library and its development files
# for people who build plug-ins against it, the systemd unit and system user, the log
# rotation, the example configuration, the documentation, and the Debian packages made from
# all of it (cpack -G DEB): qvrhost, libqvrbase1 and libqvrbase-dev, each with its
# components:
#   Programs       the programs, the plug-in, unit, sysusers entry, manual pages, documents
#   Configuration  /etc/qvr/qvrhost.toml and /etc/logrotate.d/qvrhost (package only)
#   Library        libQVRBASE.so.1
#   Development    headers, the link name, the CMake package, the pkg-config file
set(QVR_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QVRBASE")
set(QVR_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(QVR_DOC_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/doc/qvrhost")
set(QVR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
set(QVR_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the systemd-sysusers entry is installed, relative to the prefix")

# --- QVRBASE: headers, CMake package, pkg-config file ---
# (The library itself is installed with its target, in host/.)
include(${CMAKE_CURRENT_LIST_DIR}/QvrSdkFiles.cmake)

# The pkg-config file finds its prefix from its own place, so it holds for any --prefix.
file(RELATIVE_PATH QVR_PC_PREFIX_FROM_PCDIR
    ${CMAKE_INSTALL_PREFIX}/${QVR_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QVR_PC_PREFIX_FROM_PCDIR "${QVR_PC_PREFIX_FROM_PCDIR}")
set(QVR_PC_DL "")
if(CMAKE_DL_LIBS)
    set(QVR_PC_DL "-l${CMAKE_DL_LIBS}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/QVRBASE.pc.in ${CMAKE_BINARY_DIR}/QVRBASE.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/QVRBASE.pc DESTINATION ${QVR_PKGCONFIG_DIR}
    COMPONENT Development)

# --- systemd: the unit (paths of the prefix installed to), the system user ---
install(CODE "
set(QVR_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/examples/qvrhost.service.in\")
set(QVR_UNIT_DIR \"${QVR_SYSTEMD_UNIT_DIR}\")
set(QVR_BIN_REL \"${CMAKE_INSTALL_BINDIR}\")
set(QVR_DOC_REL \"${QVR_DOC_INSTALL_DIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallServiceFiles.cmake\")
" COMPONENT Programs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/qvr.sysusers.conf
    DESTINATION ${QVR_SYSUSERS_DIR} RENAME qvr.conf COMPONENT Programs)

# --- the documentation: each package's copyright and changelog, README with the programs ---
set(QVR_PACKAGE_MAINTAINER_DEFAULT "QVR maintainers <maintainers@qvr.example>")
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
    set(QVR_PACKAGE_MAINTAINER_DEFAULT "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(QVR_PACKAGE_MAINTAINER "${QVR_PACKAGE_MAINTAINER_DEFAULT}" CACHE STRING
    "Maintainer of the Debian packages, \"Name <address>\" (default: DEBFULLNAME <DEBEMAIL>)")
if(QVR_PACKAGE_MAINTAINER MATCHES "@qvr\\.example>$")
    message(STATUS "Debian packages: the maintainer is the placeholder "
        "${QVR_PACKAGE_MAINTAINER}; set QVR_PACKAGE_MAINTAINER (or DEBFULLNAME and DEBEMAIL) "
        "to the address that answers for packages you hand out")
endif()
set(QVR_DEBIAN_DIR ${CMAKE_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${QVR_DEBIAN_DIR}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${QVR_DEBIAN_DIR}/copyright COPYONLY)
add_custom_command(OUTPUT ${QVR_DEBIAN_DIR}/changelog.gz
    COMMAND gzip -9n -c ${QVR_DEBIAN_DIR}/changelog > ${QVR_DEBIAN_DIR}/changelog.gz
    DEPENDS ${QVR_DEBIAN_DIR}/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${QVR_DEBIAN_DIR}/changelog.gz)
foreach(pair "Programs;qvrhost" "Library;libqvrbase1" "Development;libqvrbase-dev")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${QVR_DEBIAN_DIR}/copyright ${QVR_DEBIAN_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QVR_DOC_INSTALL_DIR}
    COMPONENT Programs)

# --- the configuration ---
# The package's copy is a conffile: dpkg keeps the administrator's edits across upgrades and
# asks before replacing them. It is the example without its [[command]] tables, which would
# go out to the RTUs as soon as the service starts. The logrotate entry is one too.
set(QVR_PACKAGED_CONFIG ${QVR_DEBIAN_DIR}/qvrhost.toml)
add_custom_command(OUTPUT ${QVR_PACKAGED_CONFIG}
    COMMAND awk -f ${CMAKE_CURRENT_LIST_DIR}/strip-commands.awk
            ${PROJECT_SOURCE_DIR}/examples/qvrhost.toml > ${QVR_PACKAGED_CONFIG}
    DEPENDS ${PROJECT_SOURCE_DIR}/examples/qvrhost.toml ${CMAKE_CURRENT_LIST_DIR}/strip-commands.awk
    VERBATIM)
add_custom_target(packaged_config ALL DEPENDS ${QVR_PACKAGED_CONFIG})
# Absolute places, in the packages only: a cmake --install into a prefix never writes to /etc.
install(FILES ${QVR_PACKAGED_CONFIG} DESTINATION /etc/qvr
    COMPONENT Configuration EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/examples/qvrhost.logrotate DESTINATION /etc/logrotate.d
    RENAME qvrhost COMPONENT Configuration EXCLUDE_FROM_ALL)

# cmake --install: the example as the configuration the unit names, only where there is none,
# so that a reinstall never overwrites a configuration in use.
install(CODE "
set(QVR_EXAMPLE_CONFIG \"${QVR_PACKAGED_CONFIG}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallConfigFile.cmake\")
" COMPONENT SystemConfiguration)

# --- the debug information of the installed programs and libraries (package only) ---
install(CODE "
set(QVR_DEBUG_FILES \"$<TARGET_FILE:qvrhost>;$<TARGET_FILE:qvrctl>;$<TARGET_FILE:qvr-rtu-sim>;$<TARGET_FILE:QVRGPRS_SERIAL>;$<TARGET_FILE:QVRBASE>\")
set(QVR_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(QVR_READELF \"${CMAKE_READELF}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallDebugSymbols.cmake\")
" COMPONENT Debug EXCLUDE_FROM_ALL)
install(FILES ${QVR_DEBIAN_DIR}/copyright ${QVR_DEBIAN_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qvrhost-dbg COMPONENT Debug EXCLUDE_FROM_ALL)

# --- the Debian packages ---
set(CPACK_PACKAGE_NAME "qvrhost")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QVR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Programs Configuration Library Development Debug)
# The packages' programs and libraries without their debug information, which qvrhost-dbg
# holds.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_PROGRAMS_GROUP Host)
set(CPACK_COMPONENT_CONFIGURATION_GROUP Host)
set(CPACK_COMPONENT_LIBRARY_GROUP Library)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP Development)
set(CPACK_COMPONENT_DEBUG_GROUP Debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packages land in the build tree, wherever cpack runs from.
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_SOURCE "qvrhost")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs' libQVRBASE.so.1 comes from libqvrbase1, made by the same run (the dependency
# below): dpkg-shlibdeps finds it in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")

set(QVR_DEBIAN_VERSION_DEP "(= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME "qvrhost")
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "libqvrbase1 ${QVR_DEBIAN_VERSION_DEP}")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_HOST_DESCRIPTION
"telemetry acquisition host with the GPRS serial channel
qvrhost runs acquisition channels on serial ports and on dial modems: it
loads channel plug-ins, reads its ports, channels and RTUs from one
configuration file, and keeps each command it sends to an RTU in a ledger
until its outcome is known. Commands come from the configuration, from the
control socket (qvrctl) or from an MQTT broker.
.
This package holds qvrhost with the GPRS serial channel plug-in, the control
client qvrctl, the RTU simulator qvr-rtu-sim, a systemd unit running qvrhost
as the system user qvr, and its log rotation.")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME "libqvrbase1")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION "libs")
# The shlibs file: what a package built against libQVRBASE.so.1 depends on.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/libqvrbase1.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME libqvrbase1 COMPONENT Library)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
"host framework library of the QVR acquisition host
The host framework layer of qvrhost: the channel-type registry, records, RTU
states, the protocol registry and the acquisition-thread base class with its
serial ports. Channel plug-ins link against it.
.
This package holds the shared library libQVRBASE.so.1.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libqvrbase-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libqvrbase1 ${QVR_DEBIAN_VERSION_DEP}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"development files of the QVR acquisition host library
The host framework layer of qvrhost, for building channel plug-ins of one's
own that qvrhost loads.
.
This package holds the headers, the CMake package (find_package(QVRBASE))
and the pkg-config file (QVRBASE) of libQVRBASE.")
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME "qvrhost-dbg")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION "debug")
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS
    "qvrhost ${QVR_DEBIAN_VERSION_DEP}, libqvrbase1 ${QVR_DEBIAN_VERSION_DEP}")
set(CPACK_DEBIAN_DEBUG_DESCRIPTION
"debug symbols of the QVR acquisition host and its library
The debug information of qvrhost, qvrctl, qvr-rtu-sim, the GPRS serial
channel plug-in and libQVRBASE, which their packages hold stripped. gdb finds
it by each file's build id.")
include(CPack)
