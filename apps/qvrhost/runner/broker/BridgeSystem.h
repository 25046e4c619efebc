// What the broker bridge asks of the system: the wait of its loop (on the client's socket and on
// the host's socket wake, raised from another thread, with a time limit) and a socket error's
// text; with them the machine's name and whether TLS can check a broker against the system's
// own authorities (BrokerBridge.h). One file per system (posix/, win32/) defines them, so that
// the bridge itself holds no system call.
#pragma once

#include <string>

#include "core/Result.h"
#include "host/SocketWake.h"

namespace qvr::runner {

// Makes the wake's waitable now, before the loop needs it; why not, when the system gives none.
Result<> MakeBridgeWake(SocketWake& wake);

// Waits until the wake is raised, the socket (libmosquitto's, -1 none) can be read -- or
// written, with wantWrite -- or has failed, or timeoutMs pass. A raised wake is cleared.
// True when the socket needs service.
bool WaitForBridge(SocketWake& wake, int socket, bool wantWrite, int timeoutMs);

// Waits up to timeoutMs for the socket to take writes: ready says it does. False when the
// wait itself failed.
bool WaitSocketWritable(int socket, int timeoutMs, bool& ready);

// The text of an error a socket call left in errno (libmosquitto puts the system's socket
// error there).
std::string SocketErrorText(int err);

}  // namespace qvr::runner
