# The libraries of the Windows build that Debian packages for Linux only -- SQLite, OpenSSL's
# libssl and libcrypto, libmosquitto, cpp-httplib -- cross-built (cpp-httplib: its one header
# copied) from Debian's source packages by scripts/setup-windows-deps.sh into a cache outside
# the clone. QVR_WINDOWS_DEPS names the
# set to use; by default the one the script built or found last. The Windows build needs them:
# the ledger file is SQLite's, the broker bridge libmosquitto's and the HTTP endpoint
# cpp-httplib's, as on Linux.
#
# Found, they are the imported targets SQLite::SQLite3, OpenSSL::SSL, OpenSSL::Crypto,
# QVR::Mosquitto and QVR::Httplib (header-only, with TLS on that OpenSSL); QVR_WINDOWS_DEPS_FOUND is set and QVR_WINDOWS_DEPS_DLLS lists their DLLs.

if(DEFINED ENV{QVR_WINDOWS_DEPS} AND NOT "$ENV{QVR_WINDOWS_DEPS}" STREQUAL "")
    set(_qvr_deps_default "$ENV{QVR_WINDOWS_DEPS}")
elseif(DEFINED ENV{QVR_WINDOWS_DEPS_CACHE} AND NOT "$ENV{QVR_WINDOWS_DEPS_CACHE}" STREQUAL "")
    set(_qvr_deps_default "$ENV{QVR_WINDOWS_DEPS_CACHE}/current")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_qvr_deps_default "$ENV{XDG_CACHE_HOME}/qvr-windows-deps/current")
else()
    set(_qvr_deps_default "$ENV{HOME}/.cache/qvr-windows-deps/current")
endif()
set(QVR_WINDOWS_DEPS "${_qvr_deps_default}" CACHE PATH
    "The Windows libraries built by scripts/setup-windows-deps.sh (a directory with versions.cmake)")

# Each library: its target, its DLL in bin/, its import library in lib/.
set(_qvr_deps
    "SQLite::SQLite3|libsqlite3-0.dll|libsqlite3.dll.a"
    "OpenSSL::Crypto|libcrypto-3-x64.dll|libcrypto.dll.a"
    "OpenSSL::SSL|libssl-3-x64.dll|libssl.dll.a"
    "QVR::Mosquitto|libmosquitto.dll|libmosquitto.dll.a")

set(QVR_WINDOWS_DEPS_FOUND OFF)
set(QVR_WINDOWS_DEPS_DLLS)
set(_qvr_deps_missing)
foreach(file versions.cmake include/httplib.h)
    if(NOT EXISTS "${QVR_WINDOWS_DEPS}/${file}")
        list(APPEND _qvr_deps_missing "${QVR_WINDOWS_DEPS}/${file}")
    endif()
endforeach()
foreach(entry ${_qvr_deps})
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 1 dll)
    list(GET entry 2 implib)
    foreach(file bin/${dll} lib/${implib})
        if(NOT EXISTS "${QVR_WINDOWS_DEPS}/${file}")
            list(APPEND _qvr_deps_missing "${QVR_WINDOWS_DEPS}/${file}")
        endif()
    endforeach()
endforeach()

if(_qvr_deps_missing)
    list(GET _qvr_deps_missing 0 _qvr_first_missing)
    message(FATAL_ERROR "Windows libraries (SQLite, OpenSSL, libmosquitto, cpp-httplib): not found "
        "(${_qvr_first_missing}); scripts/setup-windows-deps.sh builds them, or set "
        "QVR_WINDOWS_DEPS to a set it built")
endif()

# The set behind `current` may change when the script builds a new one: configure again then.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QVR_WINDOWS_DEPS}/versions.cmake")
include("${QVR_WINDOWS_DEPS}/versions.cmake")
get_filename_component(_qvr_deps_dir "${QVR_WINDOWS_DEPS}" REALPATH)
foreach(entry ${_qvr_deps})
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 dll)
    list(GET entry 2 implib)
    if(NOT TARGET ${target})
        add_library(${target} SHARED IMPORTED GLOBAL)
    endif()
    set_target_properties(${target} PROPERTIES
        IMPORTED_LOCATION "${_qvr_deps_dir}/bin/${dll}"
        IMPORTED_IMPLIB "${_qvr_deps_dir}/lib/${implib}"
        INTERFACE_INCLUDE_DIRECTORIES "${_qvr_deps_dir}/include")
    list(APPEND QVR_WINDOWS_DEPS_DLLS "${_qvr_deps_dir}/bin/${dll}")
endforeach()
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
# httplib.h is the whole library: whoever includes it compiles it, with HTTPS on the OpenSSL
# above, Winsock for its sockets and the system's certificate store (crypt32) for TLS.
if(NOT TARGET QVR::Httplib)
    add_library(QVR::Httplib INTERFACE IMPORTED GLOBAL)
endif()
set_target_properties(QVR::Httplib PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_qvr_deps_dir}/include"
    INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32")
set(QVR_WINDOWS_DEPS_FOUND ON)
message(STATUS "Windows libraries from Debian's source packages: "
    "SQLite ${QVR_WINDOWS_DEPS_SQLITE3_VERSION}, OpenSSL ${QVR_WINDOWS_DEPS_OPENSSL_VERSION}, "
    "libmosquitto ${QVR_WINDOWS_DEPS_MOSQUITTO_VERSION}, "
    "cpp-httplib ${QVR_WINDOWS_DEPS_CPP_HTTPLIB_VERSION} (${_qvr_deps_dir})")
