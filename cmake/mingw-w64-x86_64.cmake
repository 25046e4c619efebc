# Cross build for 64-bit Windows with Debian's mingw-w64, POSIX thread model (std::thread and
# std::mutex need it). Programs built here run on Linux under Wine: see run-under-wine.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QVR_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${QVR_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QVR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and build-time tools of the cross build run under Wine, each in a fresh prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh)
