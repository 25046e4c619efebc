# The compiler's runtime DLLs (C++ library, unwinder, threads) beside the programs, in the
# build tree and in the zip. Every module of this tree shares them: the host, its plug-ins
# and the runner pass C++ objects to each other, so they must agree on one C++ runtime.
set(QVR_RUNTIME_DLL_NAMES libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
set(QVR_RUNTIME_DLLS)
foreach(name ${QVR_RUNTIME_DLL_NAMES})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" ABSOLUTE)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "${name}: not found beside ${CMAKE_CXX_COMPILER}")
    endif()
    list(APPEND QVR_RUNTIME_DLLS "${path}")
endforeach()

# The libraries built from Debian's source packages, when there: beside the programs in the
# build tree too.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsDeps.cmake)

set(_qvr_copied)
foreach(path ${QVR_RUNTIME_DLLS} ${QVR_WINDOWS_DEPS_DLLS})
    get_filename_component(name "${path}" NAME)
    set(copy ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
    add_custom_command(OUTPUT ${copy}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${path} ${copy}
        DEPENDS ${path} VERBATIM)
    list(APPEND _qvr_copied ${copy})
endforeach()
add_custom_target(qvr_runtime_dlls ALL DEPENDS ${_qvr_copied})
install(FILES ${QVR_RUNTIME_DLLS} ${QVR_WINDOWS_DEPS_DLLS} DESTINATION .)
