// The control socket's server: one thread that accepts clients, reads their request lines,
// answers each in order, and streams events to those that watch.
//
// Nothing a client does reaches further than its own connection: a line over the size limit
// gets an error and the connection is closed; a client beyond the limit gets one line saying
// so; a client that stops reading stops being read (its requests wait, and none is answered
// while its unsent answers pass the bound) and, when it watches, its bounded event queue drops
// what does not fit and tells it how many when it catches up. A client whose peer has gone is
// closed as soon as what it sent is read; one that sits idle is closed after the idle time.
//
// The server needs Unix-domain sockets: on Windows, Start says that there are none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "ControlAnswer.h"
#include "ControlSocket.h"
#include "EventBus.h"
#include "HostControl.h"

namespace qvr::runner {

struct ControlLimits {
    std::size_t maxClients = 64;
    std::size_t maxLineBytes = 64 * 1024;
    std::size_t eventQueueLength = kDefaultEventQueueLength;
    // A client's unsent output beyond which its requests are not read and no more events
    // are taken from its queue.
    std::size_t outputHighWater = 256 * 1024;
    // A connection that neither watches nor has a request under way is closed after this
    // many seconds without a byte either way; 0: never.
    int idleTimeoutSecs = kDefaultControlIdleSecs;
    // How long no client is taken after the descriptor table was found full.
    int acceptPauseMs = 1000;
};

class ControlServer {
public:
    ControlServer(HostControl& control, EventBus& bus, ControlLimits limits = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket (see ControlListener) and starts serving; false with a reason.
    bool Start(const std::string& path, long group, std::string& error);
    // Writes out what it can without waiting, closes every connection and removes the socket.
    void Stop();
    const std::string& Path() const { return m_path; }
    // See ControlListener.
    bool PlaceRefused() const { return m_listener.PlaceRefused(); }
    const std::string& Warning() const { return m_listener.Warning(); }
    // How many times the serving thread has woken so far: at rest it does not.
    std::uint64_t LoopRounds() const;

private:
    struct Client;
    class Loop;

    HostControl& m_control;
    EventBus& m_bus;
    ControlLimits m_limits;
    ControlListener m_listener;
    std::string m_path;
    std::unique_ptr<Loop> m_loop;
    std::thread m_thread;
};

}  // namespace qvr::runner
