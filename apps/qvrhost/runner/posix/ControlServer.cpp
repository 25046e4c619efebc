#include "ControlServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "ConsoleWriter.h"
#include "ControlAnswer.h"
#include "ControlRequest.h"
#include "LogWriter.h"
#include "host/ThreadName.h"

namespace qvr::runner {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kEventsPerTake = 256;
// What a refused client may still send after its error line before the connection is closed
// on it: read and dropped, so that it reads the error and then an orderly end, not a reset.
constexpr std::size_t kDiscardLimit = 1024 * 1024;

// A send or a cancel: a request that does something besides being answered.
bool ChangesSomething(const std::string& line) {
    ControlRequest request;
    std::string error;
    return ParseControlRequest(line, request, error) &&
           (request.type == RequestType::Send || request.type == RequestType::Cancel);
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

}  // namespace

// The loop's wake-up: shared with the notices of the event queues, which may come a moment
// after the loop is gone.
class WakePipe {
public:
    WakePipe() {
        if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~WakePipe() {
        for (int fd : m_fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool Ok() const { return m_fds[0] >= 0; }
    int ReadEnd() const { return m_fds[0]; }
    void Wake() {
        const char byte = 1;
        // A full pipe wakes the loop already.
        [[maybe_unused]] const ssize_t n = write(m_fds[1], &byte, 1);
    }
    void Drain() {
        char buf[256];
        while (read(m_fds[0], buf, sizeof buf) > 0) {
        }
    }

private:
    int m_fds[2] = {-1, -1};
};

struct ControlServer::Client {
    using Clock = std::chrono::steady_clock;

    int fd = -1;
    std::string source;
    std::string in;
    std::string out;
    std::size_t outSent = 0;
    bool inputClosed = false;  // the client shut its side, or we stopped reading for good
    bool closeAfterOutput = false;
    bool refused = false;  // told why; what it sends now is dropped until it closes
    bool shutWritten = false;
    // Its peer has gone: what it sent is still carried out, answers go nowhere.
    bool gone = false;
    std::size_t discarded = 0;
    Clock::time_point lastActivity;
    std::shared_ptr<EventSubscription> watch;

    std::size_t Unsent() const { return out.size() - outSent; }
    bool HasWholeLine() const { return in.find('\n') != std::string::npos; }
    void Queue(const std::string& line) {
        if (gone) {
            return;
        }
        if (outSent > 0 && outSent == out.size()) {
            out.clear();
            outSent = 0;
        }
        out += line;
        out += '\n';
    }
};

class ControlServer::Loop {
public:
    using Clock = std::chrono::steady_clock;

    Loop(HostControl& control, EventBus& bus, const ControlLimits& limits, int listenFd)
        : m_control(control),
          m_bus(bus),
          m_limits(limits),
          m_listenFd(listenFd),
          m_wake(std::make_shared<WakePipe>()) {}
    ~Loop() {
        for (Client& c : m_clients) {
            Drop(c);
        }
    }

    bool Init(std::string& error) {
        if (!m_wake->Ok()) {
            error = "cannot create the control server's wake pipe";
            return false;
        }
        return true;
    }

    void RequestStop() {
        m_stop = true;
        m_wake->Wake();
    }

    void Run() {
        while (!m_stop) {
            RunOnce();
        }
        FlushWithoutWaiting();
    }

    std::uint64_t Rounds() const { return m_rounds.load(); }

private:
    void RunOnce() {
        std::vector<pollfd> fds;
        fds.push_back({m_wake->ReadEnd(), POLLIN, 0});
        const bool acceptPaused = m_acceptPaused && Clock::now() < m_acceptResumesAt;
        fds.push_back({m_listenFd, static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
        for (const Client& c : m_clients) {
            short events = 0;
            if (WantsInput(c)) {
                events |= POLLIN;
            }
            if (c.Unsent() > 0) {
                events |= POLLOUT;
            }
            fds.push_back({c.fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), NextTimeoutMs(acceptPaused)) < 0 && errno != EINTR) {
            return;
        }
        ++m_rounds;
        if (fds[0].revents & POLLIN) {
            m_wake->Drain();
        }
        if (fds[1].revents & POLLIN) {
            AcceptAll();
        }
        // The clients accepted just now are not in fds; they are served on the next round.
        const std::size_t polled = fds.size() - 2;
        for (std::size_t i = 0; i < polled; ++i) {
            Client& c = m_clients[i];
            const short re = fds[i + 2].revents;
            if (re & (POLLHUP | POLLERR | POLLNVAL)) {
                Abandon(c);
            }
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                ReadFrom(c);
            }
        }
        const Clock::time_point now = Clock::now();
        for (Client& c : m_clients) {
            Serve(c, true);
            EndOutputOfRefused(c);
            CloseIfIdle(c, now);
        }
        m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(),
                                       [this](Client& c) { return Finished(c) && Drop(c); }),
                        m_clients.end());
    }

    // Read while what it sent so far is answered and its answers are under the bound; a
    // client that has gone is read to its end.
    bool WantsInput(const Client& c) const {
        if (c.inputClosed) {
            return false;
        }
        if (c.gone || c.refused) {
            return true;
        }
        return !c.HasWholeLine() && c.Unsent() < m_limits.outputHighWater;
    }

    // Neither watching nor with a request under way (a whole line read and not answered, or
    // an answer not all sent). A line still coming in keeps it from being idle only as long
    // as its bytes keep coming.
    bool IdleCandidate(const Client& c) const {
        return m_limits.idleTimeoutSecs > 0 && !c.watch && !c.gone && !c.refused &&
               !c.inputClosed && !c.closeAfterOutput && c.Unsent() == 0 && !c.HasWholeLine();
    }

    Clock::time_point IdleDeadline(const Client& c) const {
        return c.lastActivity + std::chrono::seconds(m_limits.idleTimeoutSecs);
    }

    // Until the next thing that happens without a descriptor: the end of a pause in taking
    // clients, or a connection falling idle. -1: nothing but descriptors.
    int NextTimeoutMs(bool acceptPaused) const {
        std::optional<Clock::time_point> next;
        if (acceptPaused) {
            next = m_acceptResumesAt;
        }
        for (const Client& c : m_clients) {
            if (IdleCandidate(c) && (!next || IdleDeadline(c) < *next)) {
                next = IdleDeadline(c);
            }
        }
        if (!next) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60 * 1000));
    }

    void AcceptAll() {
        for (;;) {
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    PauseAccepting(errno);
                }
                return;
            }
            ResumeAccepting();
            if (m_clients.size() >= m_limits.maxClients) {
                const std::string line =
                    ControlErrorLine("too many clients: at most " +
                                     std::to_string(m_limits.maxClients) + " at once") +
                    "\n";
                [[maybe_unused]] const ssize_t n =
                    send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                close(fd);
                continue;
            }
            Client c;
            c.fd = fd;
            SetNonBlocking(fd);
            c.source = DescribePeer(PeerOf(fd));
            c.lastActivity = Clock::now();
            m_clients.push_back(std::move(c));
        }
    }

    // No descriptor for a new client (the process's or the system's table is full): the
    // listener stays readable, so it is left out of the poll for a while instead of being
    // asked again at once. One line for the whole stretch.
    void PauseAccepting(int error) {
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

    void ReadFrom(Client& c) {
        if (c.inputClosed) {
            return;
        }
        char buf[kReadChunk];
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            c.inputClosed = true;
            HandleLines(c);
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                c.inputClosed = true;
                c.gone = true;
            }
            return;
        }
        c.lastActivity = Clock::now();
        if (c.refused) {
            c.discarded += static_cast<std::size_t>(n);
            c.inputClosed = c.discarded > kDiscardLimit;
            return;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        HandleLines(c);
    }

    // Answers the whole lines read so far, as long as its answers stay under the bound; the
    // rest wait until its output drains. At the end of its input, a last line without a
    // newline is a request too.
    void HandleLines(Client& c) {
        std::size_t start = 0;
        while (!c.refused && (c.gone || c.Unsent() < m_limits.outputHighWater)) {
            std::size_t end = c.in.find('\n', start);
            if (end == std::string::npos) {
                if (!c.inputClosed || start == c.in.size()) {
                    break;
                }
                end = c.in.size();
            }
            if (end - start > m_limits.maxLineBytes) {
                RefuseLongLine(c);
                return;
            }
            std::string line = c.in.substr(start, end - start);
            start = std::min(end + 1, c.in.size());
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.find_first_not_of(" \t") == std::string::npos) {
                continue;
            }
            Handle(c, line);
        }
        if (c.refused) {
            return;
        }
        c.in.erase(0, start);
        if (!c.HasWholeLine() && c.in.size() > m_limits.maxLineBytes) {
            RefuseLongLine(c);
        }
    }

    void RefuseLongLine(Client& c) {
        c.Queue(ControlErrorLine("line longer than " + std::to_string(m_limits.maxLineBytes) +
                                 " bytes; closing the connection"));
        c.in.clear();
        c.refused = true;
        Unwatch(c);
    }

    void Handle(Client& c, const std::string& line) {
        if (c.gone && !ChangesSomething(line)) {
            return;  // only its answer would come of it, and no one is there to read it
        }
        EventKinds kinds = 0;
        const std::string answer = AnswerRequest(m_control, line, c.source, kinds);
        if (kinds != 0 && !c.gone) {
            Unwatch(c);
            std::shared_ptr<WakePipe> wake = m_wake;
            c.watch = m_bus.Subscribe(kinds, m_limits.eventQueueLength, [wake] { wake->Wake(); });
        }
        c.Queue(answer);
    }

    // Writes what it can, and answers the requests that waited for its output to drain. A
    // watcher whose output all went out while events wait in its queue takes more at once:
    // no notice comes for a queue that was not empty, and no POLLOUT for a connection with
    // nothing to send.
    void Serve(Client& c, bool answerWaiting) {
        for (;;) {
            TakeEvents(c);
            WriteTo(c);
            if (answerWaiting && c.Unsent() < m_limits.outputHighWater && !c.in.empty() &&
                (c.HasWholeLine() || c.inputClosed)) {
                const std::size_t before = c.in.size();
                HandleLines(c);
                if (c.in.size() != before) {
                    continue;
                }
            }
            if (c.Unsent() > 0 || !c.watch ||
                (c.watch->Queued() == 0 && c.watch->PendingLost() == 0)) {
                return;
            }
        }
    }

    void TakeEvents(Client& c) {
        while (c.watch && c.Unsent() < m_limits.outputHighWater) {
            const std::vector<EventPtr> events = c.watch->Take(kEventsPerTake);
            if (events.empty()) {
                return;
            }
            for (const EventPtr& e : events) {
                c.Queue(e->json);
            }
        }
    }

    void WriteTo(Client& c) {
        while (c.Unsent() > 0) {
            const ssize_t n =
                send(c.fd, c.out.data() + c.outSent, c.Unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.outSent += static_cast<std::size_t>(n);
                c.lastActivity = Clock::now();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return;
            }
            Abandon(c);
            return;
        }
        c.out.clear();
        c.outSent = 0;
    }

    // A refused client's error line is out: its end of the connection is told that nothing
    // more comes.
    void EndOutputOfRefused(Client& c) {
        if (!c.refused || c.shutWritten || c.Unsent() > 0 || c.fd < 0) {
            return;
        }
        shutdown(c.fd, SHUT_WR);
        c.shutWritten = true;
    }

    // A connection that neither watches nor has a request under way, and has been quiet for
    // the idle time, is told so and closed: it would hold one of the few places for nothing.
    void CloseIfIdle(Client& c, Clock::time_point now) {
        if (!IdleCandidate(c) || now < IdleDeadline(c)) {
            return;
        }
        c.Queue(ControlErrorLine("idle for " + std::to_string(m_limits.idleTimeoutSecs) +
                                 " s; closing the connection"));
        WriteTo(c);
        c.out.clear();
        c.outSent = 0;
        c.inputClosed = true;
        c.closeAfterOutput = true;
    }

    // Done with: nothing left to send, and it will send nothing more that we would read (a
    // watcher that shut its side keeps getting events until it closes).
    bool Finished(const Client& c) const {
        if (c.gone) {
            return c.inputClosed;
        }
        if (c.Unsent() > 0) {
            return false;
        }
        if (c.closeAfterOutput) {
            return true;
        }
        if (c.refused) {
            return c.inputClosed;
        }
        return c.inputClosed && !c.watch && c.in.empty();
    }

    bool Drop(Client& c) {
        Unwatch(c);
        if (c.fd >= 0) {
            close(c.fd);
        }
        c.fd = -1;
        return true;
    }

    // The peer is gone: nothing more can reach it. What it sent before is read to its end;
    // its sends and cancels are carried out (a client may send a command and go), with no
    // answer kept, and its other requests are dropped.
    void Abandon(Client& c) {
        c.out.clear();
        c.outSent = 0;
        c.gone = true;
        Unwatch(c);
    }

    void Unwatch(Client& c) {
        if (c.watch) {
            m_bus.Unsubscribe(c.watch);
            c.watch.reset();
        }
    }

    void FlushWithoutWaiting() {
        for (Client& c : m_clients) {
            Serve(c, false);
        }
    }

    HostControl& m_control;
    EventBus& m_bus;
    ControlLimits m_limits;
    int m_listenFd;
    std::shared_ptr<WakePipe> m_wake;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_rounds{0};
    bool m_acceptPaused = false;
    bool m_acceptTroubleTold = false;
    Clock::time_point m_acceptResumesAt;
    std::vector<Client> m_clients;
};

ControlServer::ControlServer(HostControl& control, EventBus& bus, ControlLimits limits)
    : m_control(control), m_bus(bus), m_limits(limits) {}

ControlServer::~ControlServer() {
    Stop();
}

bool ControlServer::Start(const std::string& path, long group, std::string& error) {
    if (!m_listener.Open(path, group, error)) {
        return false;
    }
    m_loop = std::make_unique<Loop>(m_control, m_bus, m_limits, m_listener.Descriptor());
    if (!m_loop->Init(error)) {
        m_loop.reset();
        m_listener.Close();
        return false;
    }
    m_path = path;
    Loop* loop = m_loop.get();
    m_thread = std::thread([loop] {
        NameThisThread("control");
        QueueMessagesOfThisThread();
        loop->Run();
    });
    return true;
}

std::uint64_t ControlServer::LoopRounds() const {
    return m_loop ? m_loop->Rounds() : 0;
}

void ControlServer::Stop() {
    if (!m_loop) {
        return;
    }
    m_loop->RequestStop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_loop.reset();
    m_listener.Close();
}

}  // namespace qvr::runner
