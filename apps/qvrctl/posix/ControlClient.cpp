/*
 * Sends and reads newline-ended text lines over a Unix stream socket, with waits that end at a
 * time limit or at SIGINT or SIGTERM. Connect opens the socket, SendLine writes to it, and
 * ReadLine collects received bytes in m_buffer until a whole line is there, so one receive may
 * serve several calls. CatchInterrupts installs the signal handler and returns the read end of a
 * pipe; ReadLine watches such a descriptor through m_interruptFd beside the socket. Close drops
 * the socket and buffered bytes together, so nothing from one connection leaks into the next.
 */
#include "ControlClient.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qvr::ctl {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

volatile sig_atomic_t g_interrupted = 0;
// The handler writes a byte here; the connection's waits watch the read end, so a signal that
// comes just before a wait begins still ends it.
int g_interruptPipe[2] = {-1, -1};

void OnInterrupt(int) {
    // Only async-signal-safe work is allowed here: a sig_atomic_t store and write(). The flag
    // serves Interrupted(), the byte wakes poll().
    g_interrupted = 1;
    const int saved = errno;
    const char byte = 1;
    const ssize_t written = write(g_interruptPipe[1], &byte, 1);
    (void)written;  // full: a byte is there already
    // write() may change errno, and the interrupted code may be about to test it, as SendLine does
    // after send().
    errno = saved;
}

}  // namespace

struct ControlClient::Pipe {};

// Reads are interrupted, not restarted.
int CatchInterrupts() {
    // The pipe is made before the handlers are installed, so the first signal already finds it.
    // Non-blocking matters for the write end: a full pipe must not hang the handler.
    if (pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a pipe the function returns -1, and ReadLine then polls the socket alone; a
        // signal during the wait still ends it through EINTR.
        g_interruptPipe[0] = g_interruptPipe[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return g_interruptPipe[0];
}

bool Interrupted() {
    return g_interrupted != 0;
}

const char* ControlPlaceSynopsis() {
    return "[--socket PATH]";
}

const char* ControlPlaceHelp() {
    return R"(Talks to a running qvrhost through its control socket.

  --socket PATH  the runner's control socket. Default: the first where a runner answers of
                 $RUNTIME_DIRECTORY/control.sock, $XDG_RUNTIME_DIR/qvrhost.sock (each when
                 set) and /run/qvrhost/control.sock. --control PATH is the same, as qvrhost
                 spells it.
)";
}

std::vector<std::string> DefaultControlPlaces() {
    return DefaultSocketPaths(std::getenv("RUNTIME_DIRECTORY"), std::getenv("XDG_RUNTIME_DIR"));
}

ControlClient::ControlClient() = default;

ControlClient::~ControlClient() {
    Close();
}

void ControlClient::Close() {
    if (m_fd >= 0) {
        close(m_fd);
    }
    m_fd = -1;
    m_buffer.clear();
}

bool ControlClient::Connect(const std::string& path, std::string& error) {
    Close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, hence >= and the size() + 1 bytes copied
    // below.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "the path is too long for a socket";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // The message is taken before Close(), whose close() call could overwrite errno.
        error = std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

// A stream socket may accept only part of the data, so the loop goes on from the first unsent
// byte. A signal does not cut the line short: EINTR just repeats the send.
bool ControlClient::SendLine(const std::string& line) {
    const std::string data = line + "\n";
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error and a false result; otherwise
        // SIGPIPE would by default end the process.
        const ssize_t n = send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Buffered lines come first, so a line that has already arrived is delivered even after an
// interrupt or with a limit of 0. A negative limit waits without end. An unfinished line stays in
// m_buffer for the next call.
ControlClient::ReadResult ControlClient::ReadLine(std::string& line, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Fixed once for the whole call: a peer that sends fragments without a newline cannot stretch
    // the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return ReadResult::Line;
        }
        if (m_fd < 0) {
            return ReadResult::Closed;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_interruptFd, POLLIN, 0}};
        const int ready = poll(p, m_interruptFd >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR) {
            return ReadResult::Interrupted;
        }
        if (ready == 0) {
            return ReadResult::Timeout;
        }
        // The byte is never read out of the pipe, so after one signal each later wait ends here at
        // once as well.
        if (m_interruptFd >= 0 && (p[1].revents & POLLIN)) {
            return ReadResult::Interrupted;
        }
        char buf[kReadChunk];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            return ReadResult::Interrupted;
        }
        if (n <= 0) {
            return ReadResult::Closed;
        }
        m_buffer.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> DefaultSocketPaths(const char* runtimeDirectory,
                                            const char* xdgRuntimeDir) {
    std::vector<std::string> paths;
    if (runtimeDirectory && *runtimeDirectory) {
        const std::string all(runtimeDirectory);
        // The variable may hold several directories separated by colons; "/run/a:/run/b" gives
        // "/run/a/control.sock". With no colon, find returns npos and substr takes the whole text.
        const std::string first = all.substr(0, all.find(':'));
        if (!first.empty()) {
            paths.push_back(first + "/control.sock");
        }
    }
    if (xdgRuntimeDir && *xdgRuntimeDir) {
        paths.push_back(std::string(xdgRuntimeDir) + "/qvrhost.sock");
    }
    const std::string unit = "/run/qvrhost/control.sock";
    // A runtime directory of /run/qvrhost already produced this path, so it is not listed twice.
    // Comparing the front is enough, as the other candidate ends in /qvrhost.sock.
    if (paths.empty() || paths.front() != unit) {
        paths.push_back(unit);
    }
    return paths;
}

}  // namespace qvr::ctl
