// What the broker bridge asks of the system: the wait of its loop (on the client's socket and on
// the host's wake, raised from another thread, with a time limit) and a socket error's text;
// with them the machine's name and whether TLS can check a broker against the system's own
// authorities (BrokerBridge.h). One file per system (posix/, win32/) defines them, so that the
// bridge itself holds no system call. The wait is poll on POSIX, which takes the socket and
// the wake's eventfd as they are; on Windows the socket's network events are tied to an event
// object, and WaitForMultipleObjects waits on that and on the wake's event.
#pragma once

#include <string>

#include "core/Result.h"
#include "host/WakeSignal.h"

namespace qvr::runner {

// Makes the wake's waitable now, before the loop needs it; why not, when the system gives none.
Result<> MakeBridgeWake(WakeSignal& wake);

// Waits until the wake is raised, the socket (libmosquitto's, -1 none) can be read -- or
// written, with wantWrite -- or has failed, or timeoutMs pass. A raised wake is cleared.
// True when the socket needs service. What the socket had before the wait (bytes a read left,
// room to write) ends it at once, as what comes during it does.
bool WaitForBridge(WakeSignal& wake, int socket, bool wantWrite, int timeoutMs);

// Waits up to timeoutMs for the socket to take writes: ready says it does. False when the
// wait itself failed.
bool WaitSocketWritable(int socket, int timeoutMs, bool& ready);

// The text of an error a socket call left in errno (libmosquitto puts the system's socket
// error there).
std::string SocketErrorText(int err);

}  // namespace qvr::runner
