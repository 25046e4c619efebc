/*
 * Provides the surroundings for benchmarks that run the real host program against a real MQTT
 * broker on this machine. It plays an RTU on the master side of a pseudo-terminal, starts and
 * stops child processes with their output in a file, and keeps the files in a temporary directory.
 * The order is: start the broker, which picks the port, write the host's configuration with that
 * port and the pseudo-terminal's device, then start the host and wait until it reports its
 * connection. Startup failures come back as false with a text that includes the child's output
 * where there is any.
 */
#include "bench/support/BrokerRig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "bench/support/ReplyLatency.h"

// Handed to posix_spawnp, so that the children inherit this process's environment, PATH included.
extern char** environ;

namespace qvr::bench {

// Opens the master side and makes it non-blocking. On failure m_error holds the reason and
// m_device stays empty.
RtuLine::RtuLine(RigBytes reply) : m_reply(std::move(reply)) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        ptsname(m_master) == nullptr) {
        m_error = std::string("pseudo-terminal: ") + std::strerror(errno);
        return;
    }
    // Copied into a string at once, since ptsname returns a buffer that a later call may
    // overwrite.
    m_device = ptsname(m_master);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

RtuLine::~RtuLine() {
    if (m_master >= 0) {
        ::close(m_master);
    }
}

// Waits until want has arrived, then writes the reply; the result is whether that write went out
// whole. False also means that the time ran out. seenNs may be null, and it is not written when
// want was already in the buffer from an earlier read.
bool RtuLine::AwaitAndAnswer(const RigBytes& want, std::chrono::milliseconds timeout,
                             std::int64_t* seenNs) {
    const std::int64_t end = MonotonicNs() + timeout.count() * 1000000;
    for (;;) {
        // Searches all that has been collected, not just the last read, because a command can
        // arrive in several pieces.
        const auto at = std::search(m_buffer.begin(), m_buffer.end(), want.begin(), want.end());
        if (at != m_buffer.end()) {
            // Drops the match and everything before it, and keeps what came after it for the next
            // call.
            m_buffer.erase(m_buffer.begin(), at + static_cast<std::ptrdiff_t>(want.size()));
            return Write(m_reply);
        }
        // The division cuts toward zero, so the loop gives up only once the end is at least a full
        // millisecond past.
        const std::int64_t leftMs = (end - MonotonicNs()) / 1000000;
        if (leftMs < 0) {
            return false;
        }
        pollfd p{m_master, POLLIN, 0};
        // Waits between 1 and 201 ms: 50 ms left gives 51, 1000 ms left gives 201. The short
        // slices let the wake-up check below run in each quiet spell instead of only at the end of
        // the timeout.
        if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(leftMs, 200)) + 1) <= 0) {
            // A wake-up stream ("/012345678" at the RTU's text address): answer it, so that
            // the channel takes the RTU as awake.
            const RigBytes wake = {0x2F, '0', '1', '2', '3'};
            // Looked for only when the line has gone quiet, so a running stream is collected first
            // and gets one answer. Clearing the buffer keeps the same stream from being answered
            // again.
            if (std::search(m_buffer.begin(), m_buffer.end(), wake.begin(), wake.end()) !=
                m_buffer.end()) {
                m_buffer.clear();
                Write(m_reply);
            }
            continue;
        }
        std::uint8_t buffer[512];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            // Overwritten by each read, so in the end it holds the time of the read that completed
            // want, taken before the search and the answer.
            if (seenNs) {
                *seenNs = MonotonicNs();
            }
            m_buffer.insert(m_buffer.end(), buffer, buffer + n);
        }
    }
}

void RtuLine::Drain() {
    std::uint8_t buffer[512];
    // Ends when nothing is waiting, because the descriptor is non-blocking and read then returns
    // -1. On a blocking one this loop would hang.
    while (::read(m_master, buffer, sizeof buffer) > 0) {
    }
    m_buffer.clear();
}

bool RtuLine::Write(const RigBytes& bytes) {
    // A partial write counts as a failure; the rest is not sent later.
    return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Runs args[0], looked up in PATH when it has no slash, with both output streams going to
// outputPath. args must not be empty. The file is truncated, so that its content belongs to this
// start alone.
bool Program::Start(const std::vector<std::string>& args, const std::string& outputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the opening of the file: it copies whatever standard output is at that point to
    // standard error.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        // The pointers lead into the strings of args, which outlive the spawn call. The cast is
        // needed only because the interface takes char*.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // The pid is not defined after a failed spawn; -1 makes a later Stop do nothing.
        m_pid = -1;
    }
    return rc == 0;
}

// Asks the process to end, gives it about 5 s (200 rounds of 25 ms), and then kills it. Both ways
// wait for the child, so no zombie is left, and reset the pid, so a second call does nothing.
void Program::Stop() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

WorkDir::WorkDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char pattern[] = "/tmp/qvr-broker-bench-XXXXXX";
    // When this fails the path stays empty, which the destructor and StartBroker both test for.
    if (::mkdtemp(pattern) != nullptr) {
        m_path = pattern;
    }
}

WorkDir::~WorkDir() {
    if (m_path.empty()) {
        return;
    }
    const std::string rm = "rm -rf '" + m_path + "'";
    if (std::system(rm.c_str()) != 0) {
        std::fprintf(stderr, "cannot remove %s\n", m_path.c_str());
    }
}

// Gives an empty string when the file cannot be opened, so callers can poll a file that does not
// exist yet.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binds with port 0, which makes the system pick a free one, and reads the choice back. The socket
// is closed again because the broker has to bind the port itself. Returns 0 when any step fails.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Tries to connect every 50 ms for up to 10 s and takes the first success as a sign that the
// server is up. Each try uses a new socket, since one whose connect has failed cannot be relied on
// for another.
bool LoopbackListening(int port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool WriteBrokerConfig(const std::string& path, int port) {
    std::ofstream broker(path);
    // Without set_tcp_nodelay the broker holds a small message back while an earlier one to
    // the same client is not yet acknowledged (Nagle), up to the peer's delayed ACK.
    broker << "persistence false\nallow_anonymous true\nlog_dest none\nset_tcp_nodelay true\n"
           << "user " << (std::getenv("USER") ? std::getenv("USER") : "root") << "\n"
           << "listener " << port << " 127.0.0.1\n";
    return static_cast<bool>(broker);
}

// port is an output: the caller needs it for the host's configuration. When the broker does not
// come up, error carries what it printed.
bool StartBroker(const WorkDir& dir, Program& broker, int& port, std::string& error) {
    port = FreeLoopbackPort();
    if (dir.Path().empty() || port == 0 || !WriteBrokerConfig(dir.File("mosquitto.conf"), port)) {
        error = "cannot prepare the broker";
        return false;
    }
    if (!broker.Start({"mosquitto", "-c", dir.File("mosquitto.conf")}, dir.File("broker.out")) ||
        !LoopbackListening(port)) {
        error = "mosquitto did not start: " + ReadWholeFile(dir.File("broker.out"));
        return false;
    }
    return true;
}

// Writes a host with one port, one channel and one RTU. The [ledger] section is left out when no
// path is given. rtuAddress goes in without quotes, as a number.
bool WriteBenchHostConfig(const std::string& path, const BenchHostConfig& config) {
    std::ofstream host(path);
    host << "[host]\ntick_ms = 100\n\n";
    if (!config.ledgerPath.empty()) {
        host << "[ledger]\npath = \"" << config.ledgerPath << "\"\n\n";
    }
    host << "[mqtt]\nbroker = \"mqtt://127.0.0.1:" << config.port << "\"\n"
         << "topic_prefix = \"" << config.prefix << "\"\n\n"
         << "[[port]]\nnumber = 1\ndevice = \"" << config.device << "\"\n\n"
         << "[[channel]]\nname = \"bench\"\nport = 1\nparam = \"SLEEP:30,ACTIVE:0,CMD:3\"\n\n"
         << "[[rtu]]\nid = 7\naddress = " << config.rtuAddress
         << "\ncallset = \"GPRS_SERIAL(COM1)\"\n";
    return static_cast<bool>(host);
}

// The configuration must already be in dir as qvrhost.toml. Success means that the host has logged
// its connection, not just that the process was started.
bool StartConnectedHost(const WorkDir& dir, const std::string& program,
                        const std::string& pluginDir, std::chrono::milliseconds timeout,
                        Program& host, std::string& error) {
    if (!host.Start({program, "--config", dir.File("qvrhost.toml"), "--plugins", pluginDir},
                    dir.File("qvrhost.out"))) {
        error = "cannot start qvrhost";
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    // Reads the output again from its beginning each time, so the message is found even if it came
    // between two polls.
    while (ReadWholeFile(dir.File("qvrhost.out")).find(": connected") == std::string::npos) {
        if (std::chrono::steady_clock::now() - started > timeout) {
            error = "qvrhost did not connect: " + ReadWholeFile(dir.File("qvrhost.out"));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace qvr::bench
