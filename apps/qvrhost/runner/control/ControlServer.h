// The control channel's server: one thread that takes clients, reads their request lines,
// answers each in order, and streams events to those that watch. What a client may do, and
// the bounds on it, are ControlSession's; the server carries the bytes: a Unix-domain socket
// (posix/) or a named pipe (win32/), chosen when the program is built.
//
// Nothing a client does reaches further than its own connection: a line over the size limit
// gets an error and the connection is closed; a client beyond the limit gets one line saying
// so; a client that stops reading stops being read (its requests wait, and none is answered
// while its unsent answers pass the bound) and, when it watches, its bounded event queue drops
// what does not fit and tells it how many when it catches up. A client whose peer has gone is
// closed as soon as what it sent is read; one that sits idle is closed after the idle time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "control/CommandService.h"
#include "control/ControlSession.h"
#include "events/EventBus.h"

namespace qvr::runner {

class ControlServer {
public:
    ControlServer(CommandService& control, EventBus& bus, ControlLimits limits = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket or the pipe (see ControlListener, ControlPipe) and starts serving;
    // false with a reason. group: see LookUpGroup.
    bool Start(const std::string& path, long group, std::string& error);
    // Writes out what it can without waiting, closes every connection and removes the socket.
    void Stop();
    const std::string& Path() const { return m_path; }
    // After a failed Start: the place is unfit, which no retry mends.
    bool PlaceRefused() const;
    // After Start: what is unsafe about the place, or empty.
    const std::string& Warning() const;
    // How many times the serving thread has woken so far: at rest it does not.
    std::uint64_t LoopRounds() const;

private:
    struct Client;
    struct Place;
    class Loop;

    CommandService& m_control;
    EventBus& m_bus;
    ControlLimits m_limits;
    std::unique_ptr<Place> m_place;
    std::string m_path;
    std::unique_ptr<Loop> m_loop;
    std::thread m_thread;
};

}  // namespace qvr::runner
