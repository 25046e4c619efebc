// What the broker bridge asks of the system: the wait of its loop (on the client's socket and on
// a wake given from another thread, with a time limit) and a socket error's text; with them the
// machine's name and whether TLS can check a broker against the system's own authorities
// (BrokerBridge.h). One file per system (posix/, win32/) defines them, so that the bridge
// itself holds no system call.
#pragma once

#include <memory>
#include <string>

namespace qvr::runner {

// The wake of the bridge's loop. The bus may still call a subscription's notice shortly after
// it was let go (a publish under way), so the notice holds the wake too, and what it is made of
// is released only when the last holder lets go.
class BridgeWake {
public:
    // Null with the reason when the system gives none.
    static std::shared_ptr<BridgeWake> Make(std::string& error);
    ~BridgeWake();
    BridgeWake(const BridgeWake&) = delete;
    BridgeWake& operator=(const BridgeWake&) = delete;

    // From any thread: ends the wait under way, or the next one.
    void Wake() const;
    // Waits until a wake is given, the socket (libmosquitto's, -1 none) can be read -- or
    // written, with wantWrite -- or has failed, or timeoutMs pass. The wakes given are taken.
    // True when the socket needs service.
    bool Wait(int socket, bool wantWrite, int timeoutMs) const;

private:
    struct Handles;  // the system's: a pipe, or a socket
    explicit BridgeWake(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> m_handles;
};

// Waits up to timeoutMs for the socket to take writes: ready says it does. False when the
// wait itself failed.
bool WaitSocketWritable(int socket, int timeoutMs, bool& ready);

// The text of an error a socket call left in errno (libmosquitto puts the system's socket
// error there).
std::string SocketErrorText(int err);

}  // namespace qvr::runner
