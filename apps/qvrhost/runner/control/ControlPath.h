// Where a POSIX runner puts its control socket when nothing names the place.
#pragma once

#include <string>

namespace qvr::runner {

// The socket's path: --control, else [control] socket, else $RUNTIME_DIRECTORY/control.sock
// (the first directory, under systemd), else $XDG_RUNTIME_DIR/qvrhost.sock, else none ("").
// Null or empty variables count as unset. Pure.
std::string ChooseControlPath(const std::string& fromCommandLine, const std::string& fromConfig,
                              const char* runtimeDirectory, const char* xdgRuntimeDir);

}  // namespace qvr::runner
