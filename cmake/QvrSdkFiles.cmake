# What a plug-in of a third party builds against, on every system: the host's headers under
# include/qvr/host (with those of the system's backends) and the CMake package of QVRBASE
# (find_package(QVRBASE CONFIG), the target QVRBASE::QVRBASE) in QVR_CMAKE_PACKAGE_DIR. The
# library itself, and on Windows its import library, are installed with the target, in host/.
include(CMakePackageConfigHelpers)

file(GLOB QVR_HOST_HEADERS ${PROJECT_SOURCE_DIR}/host/*.h)
install(FILES ${QVR_HOST_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvr/host
    COMPONENT Development)
foreach(backend posix win32)
    file(GLOB QVR_BACKEND_HEADERS ${PROJECT_SOURCE_DIR}/host/${backend}/*.h)
    if(QVR_BACKEND_HEADERS)
        install(FILES ${QVR_BACKEND_HEADERS}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvr/host/${backend} COMPONENT Development)
    endif()
endforeach()
install(EXPORT QVRBASETargets NAMESPACE QVRBASE:: DESTINATION ${QVR_CMAKE_PACKAGE_DIR}
    COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QVRBASEConfig.cmake.in
    ${CMAKE_BINARY_DIR}/QVRBASEConfig.cmake
    INSTALL_DESTINATION ${QVR_CMAKE_PACKAGE_DIR}
    PATH_VARS QVR_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QVRBASEConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QVRBASEConfig.cmake ${CMAKE_BINARY_DIR}/QVRBASEConfigVersion.cmake
    DESTINATION ${QVR_CMAKE_PACKAGE_DIR} COMPONENT Development)
