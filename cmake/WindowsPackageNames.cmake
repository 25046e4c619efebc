# Read by cpack for each generator: the installer's name says what it is.
if(CPACK_GENERATOR STREQUAL "NSIS")
    set(CPACK_PACKAGE_FILE_NAME "qvrhost-${CPACK_PACKAGE_VERSION}-win64-setup")
endif()
