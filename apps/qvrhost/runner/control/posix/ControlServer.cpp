/*
 * Serves control clients over a listening socket with one thread that waits in poll. Start opens
 * the listener, sets up the loop and only then starts the thread. Each round passes what the
 * sockets received to the clients' sessions, lets the sessions write their output, and drops those
 * that have finished. While the thread runs, other threads reach the loop only through its atomic
 * stop flag, its round counter and the wake signal, so the client list needs no lock. Stop joins
 * the thread before it frees the loop and closes the listener.
 */
#include "control/ControlServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "control/ControlListener.h"
#include "control/ControlSession.h"
#include "control/ControlSocket.h"
#include "core/ConsoleWriter.h"
#include "host/ThreadName.h"
#include "host/WakeSignal.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// F_SETFL replaces the whole set of flags, so they are read first and added to; if that read
// fails, the descriptor is left as it is.
void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

}  // namespace

// The socket's side of one connection: sends without waiting.
class SocketOutput : public ControlOutput {
public:
    explicit SocketOutput(int fd) : m_fd(fd) {}
    // Returns the bytes the socket took, perhaps fewer than size, 0 when its buffer is full, or -1
    // when the connection fails. A 0 is no error: the round polls for POLLOUT while anything is
    // unsent. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE, which by default ends the
    // process.
    long Write(const char* data, std::size_t size) override {
        for (;;) {
            const ssize_t n = send(m_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                return static_cast<long>(n);
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            if (errno != EINTR) {
                return -1;
            }
        }
    }

private:
    int m_fd;
};

// Owns fd, but has no destructor to close it: a move copies the number, so closing the moved-from
// object would cut the live connection. Drop must therefore run before a client is erased.
struct ControlServer::Client {
    int fd = -1;
    std::unique_ptr<ControlSession> session;
};

// Held apart from the loop, so that PlaceRefused and Warning can still answer after a failed
// Start, when there is no loop.
struct ControlServer::Place {
    ControlListener listener;
};

class ControlServer::Loop {
public:
    using Clock = std::chrono::steady_clock;

    Loop(CommandService& control, EventBus& bus, const ControlLimits& limits, int listenFd)
        : m_control(control),
          m_bus(bus),
          m_limits(limits),
          m_listenFd(listenFd),
          m_wake(std::make_shared<WakeSignal>()) {}
    ~Loop() {
        for (Client& c : m_clients) {
            Drop(c);
        }
    }

    bool Init(std::string& error) {
        if (m_wake->Waitable() < 0) {
            error =
                "cannot create the control server's wake-up: " + std::string(std::strerror(errno));
            return false;
        }
        return true;
    }

    // The flag is set before the wake. The other way round, the loop could wake, clear the signal,
    // find no stop and go back to a poll without a timeout.
    void RequestStop() {
        m_stop = true;
        m_wake->Raise();
    }

    void Run() {
        while (!m_stop) {
            RunOnce();
        }
        FlushWithoutWaiting();
    }

    std::uint64_t Rounds() const { return m_rounds.load(); }

private:
    // Slot 0 is the wake, slot 1 the listener and slot i + 2 client i. Until the results are read,
    // m_clients may only grow at its end, or results would go to the wrong client.
    void RunOnce() {
        std::vector<pollfd> fds;
        fds.push_back({static_cast<int>(m_wake->Waitable()), POLLIN, 0});
        const bool acceptPaused = m_acceptPaused && Clock::now() < m_acceptResumesAt;
        // During a pause the listener keeps its slot with no events asked for, so the clients'
        // positions do not shift.
        fds.push_back({m_listenFd, static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
        for (const Client& c : m_clients) {
            short events = 0;
            if (c.session->WantsInput()) {
                events |= POLLIN;
            }
            // Asked for only while output waits: a socket with room is always writable and would
            // end every poll at once.
            if (c.session->Unsent() > 0) {
                events |= POLLOUT;
            }
            fds.push_back({c.fd, events, 0});
        }
        // An interrupted poll still goes through the round, so sessions are served and idle
        // deadlines checked.
        if (poll(fds.data(), fds.size(), NextTimeoutMs(acceptPaused)) < 0 && errno != EINTR) {
            return;
        }
        ++m_rounds;
        // Cleared before the sessions are served: a notice raised during the serving then stays
        // set and ends the next poll, instead of being wiped unseen.
        if (fds[0].revents & POLLIN) {
            m_wake->Clear();
        }
        if (fds[1].revents & POLLIN) {
            AcceptAll();
        }
        // The clients accepted just now are not in fds; they are served on the next round.
        const std::size_t polled = fds.size() - 2;
        for (std::size_t i = 0; i < polled; ++i) {
            Client& c = m_clients[i];
            const short re = fds[i + 2].revents;
            // A hang-up is still followed by a read, since bytes sent before the peer closed may
            // be waiting.
            if (re & (POLLHUP | POLLERR | POLLNVAL)) {
                c.session->PeerGone();
            }
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                ReadFrom(c);
            }
        }
        const Clock::time_point now = Clock::now();
        // Every client is served, not just those poll reported, because the wake does not say
        // whose session raised it.
        for (Client& c : m_clients) {
            SocketOutput output(c.fd);
            c.session->Serve(output, true);
            EndOutputOfRefused(c);
            c.session->CloseIfIdle(output, now);
        }
        m_clients.erase(
            std::remove_if(m_clients.begin(), m_clients.end(),
                           [this](Client& c) { return c.session->Finished() && Drop(c); }),
            m_clients.end());
    }

    // Until the next thing that happens without a descriptor: the end of a pause in taking
    // clients, or a connection falling idle. -1: nothing but descriptors.
    int NextTimeoutMs(bool acceptPaused) const {
        std::optional<Clock::time_point> next;
        if (acceptPaused) {
            next = m_acceptResumesAt;
        }
        for (const Client& c : m_clients) {
            if (c.session->IdleCandidate() && (!next || c.session->IdleDeadline() < *next)) {
                next = c.session->IdleDeadline();
            }
        }
        if (!next) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
        // The cast cuts off part milliseconds, so one is added: 0.4 ms left becomes 1, not a 0
        // that would spin. A deadline 5 ms past gives -4, raised to 0, as a negative value would
        // make poll wait forever. With 90 s left the poll ends after 60 s and the rest is worked
        // out anew.
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60 * 1000));
    }

    // Takes clients until accept4 reports that none is waiting, which needs a non-blocking
    // listener; a blocking one would hold up the whole loop here.
    void AcceptAll() {
        for (;;) {
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // These concern a signal or one failed connection, not the listener, so the next
                // client is tried.
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    PauseAccepting(errno);
                }
                return;
            }
            ResumeAccepting();
            // A client over the limit is accepted, told and closed, since one left in the queue
            // would keep the listener readable. With a limit of 8, the ninth gets the line.
            // Clients that finish in this round still count, as they are erased later.
            if (m_clients.size() >= m_limits.maxClients) {
                const std::string line = TooManyClientsLine(m_limits.maxClients) + "\n";
                [[maybe_unused]] const ssize_t n =
                    send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                close(fd);
                continue;
            }
            Client c;
            c.fd = fd;
            SetNonBlocking(fd);
            std::shared_ptr<WakeSignal> wake = m_wake;
            c.session = std::make_unique<ControlSession>(
                m_control, m_bus, m_limits, DescribePeer(PeerOf(fd)), [wake] { wake->Raise(); });
            m_clients.push_back(std::move(c));
        }
    }

    // No descriptor for a new client (the process's or the system's table is full): the
    // listener stays readable, so it is left out of the poll for a while instead of being
    // asked again at once. One line for the whole stretch.
    void PauseAccepting(int error) {
        // Stays set once the time is up, until an accept succeeds; RunOnce compares the clock as
        // well, so the listener is then tried again.
        m_acceptPaused = true;
        m_acceptResumesAt = Clock::now() + std::chrono::milliseconds(m_limits.acceptPauseMs);
        if (!m_acceptTroubleTold) {
            m_acceptTroubleTold = true;
            RunnerMessage("control socket: cannot take a new client (" +
                              std::string(std::strerror(error)) + "); trying again every " +
                              std::to_string(m_limits.acceptPauseMs) + " ms",
                          LogPriority::Warning);
        }
    }

    void ResumeAccepting() {
        m_acceptPaused = false;
        if (m_acceptTroubleTold) {
            m_acceptTroubleTold = false;
            RunnerMessage("control socket: taking new clients again");
        }
    }

    // One read per round, so a client that sends much cannot hold up the others; what is left
    // makes the next poll return.
    void ReadFrom(Client& c) {
        // poll reports a hang-up even when no input was asked for, so this can be reached after
        // the input has ended.
        if (c.session->InputClosed()) {
            return;
        }
        char buf[kReadChunk];
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            c.session->InputEnded();
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                c.session->ReadFailed();
            }
            return;
        }
        c.session->Received(buf, static_cast<std::size_t>(n));
    }

    // A refused client's error line is out: its end of the connection is told that nothing
    // more comes.
    void EndOutputOfRefused(Client& c) {
        if (!c.session->OutputEndDue() || c.fd < 0) {
            return;
        }
        shutdown(c.fd, SHUT_WR);
        c.session->OutputEnded();
    }

    // The session stops watching before its descriptor is closed. The result is always true so
    // that the call can stand in the erase condition, and fd becomes -1 so that a second call
    // closes nothing.
    bool Drop(Client& c) {
        if (c.session) {
            c.session->Unwatch();
        }
        if (c.fd >= 0) {
            close(c.fd);
        }
        c.fd = -1;
        return true;
    }

    // One last try for each client at stop; the loop's destructor then closes the connections.
    void FlushWithoutWaiting() {
        for (Client& c : m_clients) {
            SocketOutput output(c.fd);
            c.session->Serve(output, false);
        }
    }

    CommandService& m_control;
    EventBus& m_bus;
    const ControlLimits& m_limits;
    int m_listenFd;
    // Shared with the notices of the event queues, which may come a moment after the loop is
    // gone.
    std::shared_ptr<WakeSignal> m_wake;
    // Set by the thread that calls Stop and read by the loop's thread between rounds.
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_rounds{0};
    bool m_acceptPaused = false;
    bool m_acceptTroubleTold = false;
    Clock::time_point m_acceptResumesAt;
    std::vector<Client> m_clients;
};

ControlServer::ControlServer(CommandService& control, EventBus& bus, ControlLimits limits)
    : m_control(control), m_bus(bus), m_limits(limits), m_place(std::make_unique<Place>()) {}

ControlServer::~ControlServer() {
    Stop();
}

bool ControlServer::Start(const std::string& path, long group, std::string& error) {
    if (!m_place->listener.Open(path, group, error)) {
        return false;
    }
    m_loop = std::make_unique<Loop>(m_control, m_bus, m_limits, m_place->listener.Descriptor());
    // The loop goes before the listener, whose descriptor it holds.
    if (!m_loop->Init(error)) {
        m_loop.reset();
        m_place->listener.Close();
        return false;
    }
    m_path = path;
    // The thread uses a plain pointer, valid because Stop joins it before resetting m_loop.
    Loop* loop = m_loop.get();
    m_thread = std::thread([loop] {
        NameThisThread("control");
        QueueMessagesOfThisThread();
        loop->Run();
    });
    return true;
}

bool ControlServer::PlaceRefused() const {
    return m_place->listener.PlaceRefused();
}

const std::string& ControlServer::Warning() const {
    return m_place->listener.Warning();
}

std::uint64_t ControlServer::LoopRounds() const {
    return m_loop ? m_loop->Rounds() : 0;
}

// Does nothing without a loop, so the destructor may follow an explicit Stop. It must not be
// called on the loop's own thread, which would then join itself.
void ControlServer::Stop() {
    if (!m_loop) {
        return;
    }
    m_loop->RequestStop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_loop.reset();
    m_place->listener.Close();
}

}  // namespace qvr::runner
