// A command through the broker: the time from a cmd message handed to a local mosquitto to its
// frame's last byte on the line, through the real qvrhost process. The bench runs the broker
// (on 127.0.0.1, a free port, a configuration of its own), qvrhost with one direct-mode
// channel on a pseudo-terminal, and the RTU at the far end of that line: it answers each
// command frame, so that the RTU stays in contact and every command goes out at once. Once
// with the ledger in memory, once with its file (each command committed before it enters the
// pending list).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchMain.h"
#include "bench/support/ReplyLatency.h"
#include "link/LinkFrame.h"

#ifndef QVR_BENCH_QVRHOST
#error "QVR_BENCH_QVRHOST must name the qvrhost program"
#endif

extern char** environ;

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::MonotonicNs;
using qvr::bench::RatioSpec;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRtuAddress = 0x0107;
constexpr char kPhone[] = "77";
constexpr char kPrefix[] = "qvr/bench";
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kFrameTimeout = std::chrono::seconds(5);

// What the RTU sends back to every command: "OK".
const Bytes kReply =
    qvr::link::BuildLinkFrame(qvr::link::TwoByteAddress(kRtuAddress), {0x4F, 0x4B});

Bytes CommandFrame(int param) {
    return qvr::link::BuildLinkFrame(
        qvr::link::TextAddress(kPhone),
        {static_cast<std::uint8_t>(param & 0xFF), static_cast<std::uint8_t>(param >> 8)});
}

// The RTU's end of a pseudo-terminal.
class RtuLine {
public:
    RtuLine() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname(m_master) == nullptr) {
            m_error = std::string("pseudo-terminal: ") + std::strerror(errno);
            return;
        }
        m_device = ptsname(m_master);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~RtuLine() {
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    RtuLine(const RtuLine&) = delete;
    RtuLine& operator=(const RtuLine&) = delete;

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    const std::string& Device() const { return m_device; }

    // Reads until want has come (then answers it as the RTU); false when the time ran out.
    // Whatever came before it (a wake-up stream, acknowledgements) is answered too: any frame
    // of the RTU keeps it in contact.
    bool AwaitAndAnswer(const Bytes& want, std::chrono::milliseconds timeout,
                        std::int64_t* seenNs) {
        const std::int64_t end = MonotonicNs() + timeout.count() * 1000000;
        for (;;) {
            const auto at = std::search(m_buffer.begin(), m_buffer.end(), want.begin(), want.end());
            if (at != m_buffer.end()) {
                m_buffer.erase(m_buffer.begin(), at + static_cast<std::ptrdiff_t>(want.size()));
                return Write(kReply);
            }
            const std::int64_t leftMs = (end - MonotonicNs()) / 1000000;
            if (leftMs < 0) {
                return false;
            }
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(leftMs, 200)) + 1) <= 0) {
                // A wake-up stream ("/012345678" at the RTU's text address): answer it, so
                // that the channel takes the RTU as awake.
                const Bytes wake = {0x2F, '0', '1', '2', '3'};
                if (std::search(m_buffer.begin(), m_buffer.end(), wake.begin(), wake.end()) !=
                    m_buffer.end()) {
                    m_buffer.clear();
                    Write(kReply);
                }
                continue;
            }
            std::uint8_t buffer[512];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0) {
                if (seenNs) {
                    *seenNs = MonotonicNs();
                }
                m_buffer.insert(m_buffer.end(), buffer, buffer + n);
            }
        }
    }
    void Drain() {
        std::uint8_t buffer[512];
        while (::read(m_master, buffer, sizeof buffer) > 0) {
        }
        m_buffer.clear();
    }

private:
    bool Write(const Bytes& bytes) {
        return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    int m_master = -1;
    std::string m_device;
    std::string m_error;
    Bytes m_buffer;
};

class Program {
public:
    bool Start(const std::vector<std::string>& args, const std::string& outputPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
        }
        return rc == 0;
    }
    void Stop() {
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
    ~Program() { Stop(); }

private:
    pid_t m_pid = -1;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WorkDir {
public:
    WorkDir() {
        char pattern[] = "/tmp/qvr-broker-bench-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            m_path = pattern;
        }
    }
    ~WorkDir() {
        if (m_path.empty()) {
            return;
        }
        const std::string rm = "rm -rf '" + m_path + "'";
        if (std::system(rm.c_str()) != 0) {
            std::fprintf(stderr, "cannot remove %s\n", m_path.c_str());
        }
    }
    const std::string& Path() const { return m_path; }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

int FreePort() {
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

bool Listening(int port) {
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

bool WriteFiles(const WorkDir& dir, int port, const std::string& device, bool ledgerFile) {
    std::ofstream broker(dir.File("mosquitto.conf"));
    // Without set_tcp_nodelay the broker holds a small message back while an earlier one to
    // the same client is not yet acknowledged (Nagle), up to the peer's delayed ACK.
    broker << "persistence false\nallow_anonymous true\nlog_dest none\nset_tcp_nodelay true\n"
           << "user " << (std::getenv("USER") ? std::getenv("USER") : "root") << "\n"
           << "listener " << port << " 127.0.0.1\n";
    std::ofstream host(dir.File("qvrhost.toml"));
    host << "[host]\ntick_ms = 100\n\n";
    if (ledgerFile) {
        host << "[ledger]\npath = \"" << dir.File("ledger.db") << "\"\n\n";
    }
    host << "[mqtt]\nbroker = \"mqtt://127.0.0.1:" << port << "\"\n"
         << "topic_prefix = \"" << kPrefix << "\"\n\n"
         << "[[port]]\nnumber = 1\ndevice = \"" << device << "\"\n\n"
         << "[[channel]]\nname = \"bench\"\nport = 1\nparam = \"SLEEP:30,ACTIVE:0,CMD:3\"\n\n"
         << "[[rtu]]\nid = 7\naddress = " << kRtuAddress << "\ncallset = \"GPRS_SERIAL(COM1)\"\n";
    return static_cast<bool>(broker) && static_cast<bool>(host);
}

// The central system's side: one client that publishes cmd messages.
class Sender {
public:
    explicit Sender(int port) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new("qvr-bench-sender", true, nullptr);
        m_ok = m_mosq && mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1) == 0 &&
               mosquitto_connect(m_mosq, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    ~Sender() {
        if (m_mosq) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
            mosquitto_destroy(m_mosq);
        }
    }
    bool Ok() const { return m_ok; }
    bool Send(int param) {
        const std::string payload = "{\"rtu\":7,\"phone\":\"" + std::string(kPhone) +
                                    "\",\"param\":" + std::to_string(param) + ",\"ref\":\"b-" +
                                    std::to_string(param) + "-" + std::to_string(m_round) + "\"}";
        const std::string topic = std::string(kPrefix) + "/cmd";
        return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
    }
    void NextRound() { ++m_round; }

private:
    mosquitto* m_mosq = nullptr;
    bool m_ok = false;
    int m_round = 0;
};

struct Run {
    std::vector<double> seconds;
    std::string error;
};

Run MeasureOnce(int commands, bool ledgerFile, std::mt19937& random) {
    Run run;
    RtuLine line;
    WorkDir dir;
    const int port = FreePort();
    if (!line.Ok() || dir.Path().empty() || port == 0 ||
        !WriteFiles(dir, port, line.Device(), ledgerFile)) {
        run.error = line.Ok() ? "cannot prepare the broker and the host" : line.Error();
        return run;
    }
    Program broker;
    if (!broker.Start({"mosquitto", "-c", dir.File("mosquitto.conf")}, dir.File("broker.out")) ||
        !Listening(port)) {
        run.error = "mosquitto did not start: " + ReadFile(dir.File("broker.out"));
        return run;
    }
    Program host;
    if (!host.Start({QVR_BENCH_QVRHOST, "--config", dir.File("qvrhost.toml"), "--plugins",
                     QVR_BENCH_PLUGIN_DIR},
                    dir.File("qvrhost.out"))) {
        run.error = "cannot start qvrhost";
        return run;
    }
    const auto started = std::chrono::steady_clock::now();
    while (ReadFile(dir.File("qvrhost.out")).find(": connected") == std::string::npos) {
        if (std::chrono::steady_clock::now() - started > kStartTimeout) {
            run.error = "qvrhost did not connect: " + ReadFile(dir.File("qvrhost.out"));
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Sender sender(port);
    if (!sender.Ok()) {
        run.error = "the sender cannot connect";
        return run;
    }
    const auto frameTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFrameTimeout);
    // The first command wakes the RTU; from then on each reply keeps it in contact.
    if (!sender.Send(1) || !line.AwaitAndAnswer(CommandFrame(1), kStartTimeout, nullptr)) {
        run.error =
            "the first command never reached the line: " + ReadFile(dir.File("qvrhost.out"));
        return run;
    }
    std::uniform_int_distribution<int> pauseUs(2000, 5000);
    for (int i = 0; i < commands; ++i) {
        // The answer to the one before is taken and acknowledged by now.
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        line.Drain();
        const int param = 2 + i;
        const std::int64_t sent = MonotonicNs();
        std::int64_t seen = 0;
        if (!sender.Send(param) || !line.AwaitAndAnswer(CommandFrame(param), frameTimeout, &seen)) {
            run.error = "command " + std::to_string(param) +
                        " never reached the line: " + ReadFile(dir.File("qvrhost.out"));
            run.seconds.clear();
            return run;
        }
        run.seconds.push_back(static_cast<double>(seen - sent) * 1e-9);
    }
    host.Stop();
    broker.Stop();
    return run;
}

void Measure(benchmark::State& state, int commands, bool ledgerFile) {
    std::mt19937 random(11);
    for (auto _ : state) {
        const Run run = MeasureOnce(commands, ledgerFile, random);
        if (!run.error.empty()) {
            std::fprintf(stderr, "%s\n", run.error.c_str());
            state.SkipWithError("a command did not reach the line");
            return;
        }
        state.counters["p50_ms"] = qvr::bench::Quantile(run.seconds, 0.50) * 1e3;
        state.counters["p99_ms"] = qvr::bench::Quantile(run.seconds, 0.99) * 1e3;
        state.counters["commands"] = static_cast<double>(commands);
    }
}

constexpr char kMemory[] = "broker/cmd_to_line/ledger_in_memory";
constexpr char kFile[] = "broker/cmd_to_line/ledger_file";

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    const int commands = options.smoke ? 50 : 1000;
    const int repetitions = options.smoke ? 1 : 3;
    for (const bool file : {false, true}) {
        benchmark::RegisterBenchmark(
            file ? kFile : kMemory,
            [commands, file](benchmark::State& s) { Measure(s, commands, file); })
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMillisecond);
    }
    return {
        CounterRatio("cmd to line p50, ms, ledger in memory", "p50_ms", kMemory, ""),
        CounterRatio("cmd to line p99, ms, ledger in memory", "p99_ms", kMemory, ""),
        CounterRatio("cmd to line p50, ms, ledger file", "p50_ms", kFile, ""),
        CounterRatio("cmd to line p99, ms, ledger file", "p99_ms", kFile, ""),
    };
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
