// One client of the control channel, whatever carries its bytes: the request lines it sent
// and the answers and events that wait to go out to it, with the bounds that keep one client
// from reaching further than its own connection (see ControlServer.h). The transport (the Unix
// socket's or the named pipe's server) hands it what it read, asks it what to write, and
// closes the connection once it is finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "events/EventBus.h"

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
    // How long no client is taken after the system refused the server a new connection.
    int acceptPauseMs = 1000;
};

// Where a session's output goes: the transport's side of one connection.
class ControlOutput {
public:
    virtual ~ControlOutput() = default;
    // Starts to write up to size bytes: how many went out now (0: none can go now, and the
    // transport calls Sent later for what it took), or -1 when the peer cannot be reached.
    virtual long Write(const char* data, std::size_t size) = 0;
};

// "{"ok":false,"error":"too many clients: at most N at once"}": the one line a client beyond
// the limit gets before it is closed.
std::string TooManyClientsLine(std::size_t maxClients);

class ControlSession {
public:
    using Clock = std::chrono::steady_clock;

    // wake: what makes the transport's loop come round when an event arrives for a watcher.
    ControlSession(CommandService& control, EventBus& bus, const ControlLimits& limits,
                   std::string source, std::function<void()> wake);
    ~ControlSession();
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    const std::string& Source() const { return m_source; }

    // Bytes read from the client; its end of input (it shut its side); a read that failed.
    void Received(const char* data, std::size_t size);
    void InputEnded();
    void ReadFailed();
    // The peer is gone: nothing more can reach it. What it sent before is read to its end;
    // its sends and cancels are carried out (a client may send a command and go), with no
    // answer kept, and its other requests are dropped.
    void PeerGone();

    bool InputClosed() const { return m_inputClosed; }
    // Whether the transport should read from it now.
    bool WantsInput() const;
    // Writes what it can, and answers the requests that waited for its output to drain.
    void Serve(ControlOutput& output, bool answerWaiting);
    // A Write that returned 0 has since put size bytes out.
    void Sent(std::size_t size);
    std::size_t Unsent() const { return m_out.size() - m_outSent; }
    const char* UnsentData() const { return m_out.data() + m_outSent; }

    // A refused client's error line is out: its end of the connection is to be told that
    // nothing more comes (once; then OutputEnded).
    bool OutputEndDue() const;
    void OutputEnded() { m_shutWritten = true; }

    // Idle: neither watching nor with a request under way; the deadline when it is.
    bool IdleCandidate() const;
    Clock::time_point IdleDeadline() const;
    // Past its idle time: told so, and to be closed.
    void CloseIfIdle(ControlOutput& output, Clock::time_point now);

    // Done with: nothing left to send, and it will send nothing more that we would read.
    bool Finished() const;
    // Stops its watch (before its connection is closed).
    void Unwatch();

private:
    bool HasWholeLine() const { return m_in.find('\n') != std::string::npos; }
    void Queue(const std::string& line);
    void HandleLines();
    void RefuseLongLine();
    void Handle(const std::string& line);
    // A request handed to the command service's threads (see CommandService::RunBeside): its
    // answer, once there, goes out before anything that came after it.
    struct AnswerBox;
    void HandBeside(const std::string& line);
    void TakeAnswer();
    void TakeEvents();
    void WriteTo(ControlOutput& output);

    CommandService& m_control;
    EventBus& m_bus;
    const ControlLimits& m_limits;
    std::string m_source;
    std::function<void()> m_wake;
    std::string m_in;
    std::string m_out;
    std::size_t m_outSent = 0;
    bool m_inputClosed = false;  // the client shut its side, or we stopped reading for good
    bool m_closeAfterOutput = false;
    bool m_refused = false;  // told why; what it sends now is dropped until it closes
    bool m_shutWritten = false;
    // Its peer has gone: what it sent is still carried out, answers go nowhere.
    bool m_gone = false;
    std::size_t m_discarded = 0;
    Clock::time_point m_lastActivity;
    std::shared_ptr<EventSubscription> m_watch;
    // The request under way beside the loop, if any: until its answer is taken no further line
    // is read or answered, and no event is taken, so that it keeps its place among them.
    std::shared_ptr<AnswerBox> m_beside;
};

}  // namespace qvr::runner
