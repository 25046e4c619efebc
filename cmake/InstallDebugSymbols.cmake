# Runs at install time (component Debug): writes the debug information of each built ELF
# file to lib/debug/.build-id/XX/REST.debug, where gdb and debuginfod look for it by the
# file's build id. The installed copies are stripped (CPACK_STRIP_FILES); their build ids
# stay those of the build tree's files.
#
# Set by the caller: QVR_DEBUG_FILES (the built files), QVR_OBJCOPY, QVR_READELF.
foreach(file IN LISTS QVR_DEBUG_FILES)
    execute_process(COMMAND "${QVR_READELF}" -n "${file}"
        OUTPUT_VARIABLE notes RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        message(FATAL_ERROR "no build id in ${file}: its debug information has no place")
    endif()
    set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
    set(debug "${dir}/${CMAKE_MATCH_2}.debug")
    file(MAKE_DIRECTORY "${dir}")
    execute_process(COMMAND "${QVR_OBJCOPY}" --only-keep-debug --compress-debug-sections
        "${file}" "${debug}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "objcopy --only-keep-debug ${file} failed")
    endif()
    file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS "Installing: ${debug}")
endforeach()
