/*
 * Drives a qvrhost process with a closed loop of commands: each channel has at most one on its
 * way, and the next is queued when its frame reaches the line. Queue hands a channel to a sender,
 * WriterLoop notes the expected frame and writes the request, and a poller finds that frame on the
 * pseudo-terminal, answers as the RTU and queues again. Reader threads time the host's answers
 * apart from that loop. Start builds lines, configuration, process, senders and pollers in that
 * order; Stop takes them down. The first failure is kept in error, which the waiting calls watch.
 */
#include "bench/support/TrafficDriver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/support/ReplyLatency.h"
#include "link/LinkFrame.h"
#include "link/WakeupStream.h"

#ifndef QVR_BENCH_QVRHOST
#error "QVR_BENCH_QVRHOST must name the qvrhost program"
#endif

extern char** environ;

namespace qvr::bench {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kPollers = 4;
constexpr auto kStartTimeout = std::chrono::seconds(30);
// Long enough for a thousand channels to open their lines and wake their RTUs.
constexpr auto kFirstFramesTimeout = std::chrono::seconds(120);
// Traffic that brings no frame for this long has stopped.
constexpr auto kStallTimeout = std::chrono::seconds(30);

Bytes ToBytes(const qvr::link::FrameBytes& frame) {
    return Bytes(frame.begin(), frame.end());
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int ConnectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one line (without its newline) from a blocking socket; false at its end.
bool ReadLine(int fd, std::string& pending, std::string& line) {
    // pending keeps what was read past the newline, so one read may serve several calls: with
    // "a\nb\n" read, this call gives a and leaves b for the next. Each connection therefore needs
    // its own pending. A last line without a newline is not returned.
    for (;;) {
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line.assign(pending, 0, end);
            pending.erase(0, end + 1);
            return true;
        }
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Tail(const std::string& text, std::size_t bytes = 2000) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

double ProcessCpuSeconds(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the fields are counted
    // from the last closing one. A process that is gone gives no text and so 0.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) {
            utime = std::stoull(field);
        } else if (n == 15) {
            stime = std::stoull(field);
        }
    }
    // Clock ticks to seconds: 150 user and 50 system ticks at 100 a second make 2.0.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The far end of one channel's line, played as its RTU.
struct Line {
    int master = -1;
    int slave = -1;  // held open, so that the master never reads as hung up
    std::string device;
    int rtu = 0;
    std::string phone;
    Bytes reply;         // the RTU's answer to anything: "OK" from its two-byte address
    Bytes wake;          // the wake-up stream the channel sends it
    Bytes buffer;        // what came and is not yet taken; its poller only
    bool woken = false;  // its first frame came; its poller only

    std::mutex mutex;  // the command on its way
    Bytes expected;
    std::int64_t sentNs = 0;
    int param = 0;
};

// A control connection that sends commands; its reader takes the answers in order.
struct Sender {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> channels;       // whose next command is to be sent
    // One entry per request, in the order written, so that the front belongs to the next answer
    // line.
    std::deque<std::int64_t> sent;  // when each request not yet answered was written
    std::thread writer;
    std::thread reader;
};

}  // namespace

struct TrafficDriver::Impl {
    TrafficOptions options;
    std::string dir;
    std::string socketPath;
    std::string outputPath;
    pid_t pid = -1;
    std::vector<std::unique_ptr<Line>> lines;
    std::vector<std::unique_ptr<Sender>> senders;
    std::vector<std::thread> pollers;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> commands{0};
    std::atomic<int> woken{0};

    mutable std::mutex sampleMutex;  // the figures below and the error
    std::vector<double> toLine;
    std::vector<double> sendAnswer;
    std::string error;
    std::uint64_t takenCommands = 0;
    double takenCpu = 0;
    std::int64_t takenNs = 0;

    int statusFd = -1;
    std::string statusPending;
    std::thread statusPoller;
    std::atomic<int> statusPerSecond{0};

    // Keeps the first reason only, since later failures may just follow from it. It locks
    // sampleMutex, so a caller must not hold that.
    void Fail(const std::string& why) {
        std::lock_guard<std::mutex> lock(sampleMutex);
        if (error.empty()) {
            error = why;
        }
    }
    bool MakeLines(std::string& why);
    bool WriteConfig(std::string& why) const;
    bool Spawn(std::string& why);
    bool ConnectSenders(std::string& why);
    void Queue(int channel);
    void WriterLoop(Sender& s);
    void ReaderLoop(Sender& s);
    void PollerLoop(int first);
    void Take(Line& line, int channel);
    void StatusLoop();
};

bool TrafficDriver::Impl::MakeLines(std::string& why) {
    // Two descriptors a line here and one or two in qvrhost: more than the usual soft limit.
    rlimit limit{};
    // The child inherits the limit, so it is raised before Spawn; a thousand channels need 2000
    // descriptors here alone.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < options.channels; ++i) {
        auto line = std::make_unique<Line>();
        line->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (line->master < 0 || grantpt(line->master) != 0 || unlockpt(line->master) != 0 ||
            ptsname(line->master) == nullptr) {
            why = std::string("pseudo-terminal ") + std::to_string(i) + ": " + std::strerror(errno);
            if (line->master >= 0) {
                ::close(line->master);
            }
            return false;
        }
        // Copied at once: ptsname returns a static buffer that the next call may overwrite.
        line->device = ptsname(line->master);
        line->slave = ::open(line->device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        line->rtu = i + 1;
        line->phone = "9" + std::to_string(1000 + i);
        const int address = 0x0100 + i;
        line->reply =
            ToBytes(qvr::link::BuildLinkFrame(qvr::link::TwoByteAddress(address), {0x4F, 0x4B}));
        line->wake = qvr::link::BuildWakeupStream(qvr::link::TextAddress(line->phone));
        lines.push_back(std::move(line));
    }
    return true;
}

bool TrafficDriver::Impl::WriteConfig(std::string& why) const {
    std::ofstream f(dir + "/qvrhost.toml");
    f << "[host]\ntick_ms = 100\n\n[ledger]\npath = \"" << options.ledgerFile << "\"\n\n"
      << "[control]\nsocket = \"" << socketPath << "\"\n\n";
    if (options.http) {
        // Port 0 lets the system choose a free one; Scrape reads the chosen port from the host's
        // output.
        f << "[http]\nlisten = \"127.0.0.1:0\"\n\n";
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = *lines[i];
        const int port = static_cast<int>(i) + 1;
        f << "[[port]]\nnumber = " << port << "\ndevice = \"" << line.device << "\"\n\n"
          << "[[channel]]\nname = \"ch" << port << "\"\nport = " << port
          << "\nparam = \"SLEEP:30,ACTIVE:0,CMD:3\"\n\n"
          << "[[rtu]]\nid = " << line.rtu << "\naddress = " << (0x0100 + static_cast<int>(i))
          << "\ncallset = \"GPRS_SERIAL(COM" << port << ")\"\n\n";
    }
    if (!f) {
        why = "cannot write " + dir + "/qvrhost.toml";
        return false;
    }
    return true;
}

bool TrafficDriver::Impl::Spawn(std::string& why) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr shares stdout's open file and so its offset; opening the file twice would let the two
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const std::string config = dir + "/qvrhost.toml";
    // Another build's qvrhost and plug-ins may be named, to compare two builds on one machine.
    const char* program = std::getenv("QVR_BENCH_QVRHOST");
    const char* plugins = std::getenv("QVR_BENCH_PLUGINS");
    std::vector<std::string> args = {program ? program : QVR_BENCH_QVRHOST, "--config", config,
                                     "--plugins", plugins ? plugins : QVR_BENCH_PLUGIN_DIR};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    // posix_spawn returns the error number rather than setting errno, and argv[0] is taken as a
    // path, not searched for in PATH.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid = -1;
        why = std::string("cannot start qvrhost: ") + std::strerror(rc);
        return false;
    }
    // Waits for the control socket by trying to connect, with 50 ms between tries. An exit is
    // checked first, so a host that dies early is reported at once with its output instead of at
    // the timeout.
    const auto end = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Already reaped, so Stop must neither signal nor wait for this pid, which may be
            // reused.
            pid = -1;
            why = "qvrhost ended at its start: " + Tail(ReadFile(outputPath));
            return false;
        }
        // The probe that succeeds stays open as the connection StatusSeconds uses.
        statusFd = ConnectUnix(socketPath);
        if (statusFd >= 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "qvrhost's control socket did not come: " + Tail(ReadFile(outputPath));
    return false;
}

bool TrafficDriver::Impl::ConnectSenders(std::string& why) {
    for (int i = 0; i < std::max(1, options.senders); ++i) {
        auto s = std::make_unique<Sender>();
        s->fd = ConnectUnix(socketPath);
        if (s->fd < 0) {
            why = "cannot connect to " + socketPath + ": " + std::strerror(errno);
            return false;
        }
        // The threads keep this pointer; the Sender sits on the heap, so it stays valid while
        // senders grows.
        Sender* raw = s.get();
        s->writer = std::thread([this, raw] { WriterLoop(*raw); });
        s->reader = std::thread([this, raw] { ReaderLoop(*raw); });
        senders.push_back(std::move(s));
    }
    return true;
}

void TrafficDriver::Impl::Queue(int channel) {
    // A channel stays with one sender: of four, sender 1 gets channels 1, 5, 9 and so on. Start
    // and the pollers call this, so senders must be filled before either does.
    Sender& s = *senders[static_cast<std::size_t>(channel) % senders.size()];
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.channels.push_back(channel);
    }
    s.ready.notify_one();
}

void TrafficDriver::Impl::WriterLoop(Sender& s) {
    std::vector<int> batch;
    std::string requests;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.ready.wait(lock, [&] { return stopping.load() || !s.channels.empty(); });
            if (stopping) {
                return;
            }
            batch.assign(s.channels.begin(), s.channels.end());
            s.channels.clear();
        }
        requests.clear();
        // One time for the whole batch, taken before the requests are built, so building and
        // writing them count into the samples.
        const std::int64_t now = MonotonicNs();
        for (const int channel : batch) {
            Line& line = *lines[static_cast<std::size_t>(channel)];
            std::lock_guard<std::mutex> lock(line.mutex);
            // Two payload bytes that name the command; never 0.
            line.param = line.param % 60000 + 1;
            const std::uint8_t payload[2] = {static_cast<std::uint8_t>(line.param & 0xFF),
                                             static_cast<std::uint8_t>(line.param >> 8)};
            // Set before the request is written, or the frame could reach the poller before it
            // knew what to look for.
            line.expected = ToBytes(qvr::link::BuildLinkFrame(qvr::link::TextAddress(line.phone),
                                                              payload, sizeof payload));
            line.sentNs = now;
            requests += R"({"request":"send","rtu":)" + std::to_string(line.rtu) + R"(,"phone":")" +
                        line.phone + R"(","param":)" + std::to_string(line.param) + "}\n";
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Also before the write, so that ReaderLoop finds a time for each answer, however
            // fast. The batch shares one time, hence batch.size() copies.
            s.sent.insert(s.sent.end(), batch.size(), now);
        }
        if (!WriteAll(s.fd, requests.data(), requests.size())) {
            if (!stopping) {
                Fail(std::string("a send request could not be written: ") + std::strerror(errno));
            }
            return;
        }
    }
}

void TrafficDriver::Impl::ReaderLoop(Sender& s) {
    std::string pending;
    std::string answer;
    while (ReadLine(s.fd, pending, answer)) {
        const std::int64_t now = MonotonicNs();
        std::int64_t sent = now;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Popped before the answer is looked at, so that a refused send uses up its time too
            // and later answers stay paired with theirs.
            if (!s.sent.empty()) {
                sent = s.sent.front();
                s.sent.pop_front();
            }
        }
        if (answer.find("\"ok\":true") == std::string::npos) {
            Fail("a send was refused: " + answer);
            continue;
        }
        std::lock_guard<std::mutex> lock(sampleMutex);
        sendAnswer.push_back(static_cast<double>(now - sent) * 1e-9);
    }
    if (!stopping) {
        Fail("qvrhost closed a control connection: " + Tail(ReadFile(outputPath)));
    }
}

// Looks for the expected frame first, then for the wake-up stream, and answers either with the
// same reply. It searches the collected bytes rather than parsing them, so a frame split over two
// reads is found once its rest has come, and whatever stood before it is dropped with it.
void TrafficDriver::Impl::Take(Line& line, int channel) {
    std::int64_t sentNs = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(line.mutex);
        // std::search finds an empty pattern at the start, which would count a frame that never
        // came.
        if (!line.expected.empty()) {
            const auto at = std::search(line.buffer.begin(), line.buffer.end(),
                                        line.expected.begin(), line.expected.end());
            if (at != line.buffer.end()) {
                line.buffer.erase(line.buffer.begin(),
                                  at + static_cast<std::ptrdiff_t>(line.expected.size()));
                line.expected.clear();
                sentNs = line.sentNs;
                found = true;
            }
        }
    }
    if (found) {
        const std::int64_t now = MonotonicNs();
        WriteAll(line.master, reinterpret_cast<const char*>(line.reply.data()), line.reply.size());
        {
            std::lock_guard<std::mutex> lock(sampleMutex);
            toLine.push_back(static_cast<double>(now - sentNs) * 1e-9);
        }
        commands.fetch_add(1);
        if (!line.woken) {
            line.woken = true;
            woken.fetch_add(1);
        }
        // This closes the loop: the channel's next command starts only now that the last has
        // arrived. Once Stop clears running, a line falls quiet after the command it has.
        if (running) {
            Queue(channel);
        }
        return;
    }
    const auto wake =
        std::search(line.buffer.begin(), line.buffer.end(), line.wake.begin(), line.wake.end());
    if (wake != line.buffer.end()) {
        line.buffer.erase(line.buffer.begin(),
                          wake + static_cast<std::ptrdiff_t>(line.wake.size()));
        WriteAll(line.master, reinterpret_cast<const char*>(line.reply.data()), line.reply.size());
        return;
    }
    // Acknowledgements of the RTU's answers are all else that comes; keep only a tail.
    if (line.buffer.size() > 4096) {
        // The tail may hold the start of a frame not yet complete: 5000 bytes are cut to the last
        // 256.
        line.buffer.erase(line.buffer.begin(), line.buffer.end() - 256);
    }
}

void TrafficDriver::Impl::PollerLoop(int first) {
    std::vector<pollfd> fds;
    std::vector<int> channels;
    for (std::size_t i = static_cast<std::size_t>(first); i < lines.size(); i += kPollers) {
        fds.push_back({lines[i]->master, POLLIN, 0});
        channels.push_back(static_cast<int>(i));
    }
    std::uint8_t buffer[4096];
    while (!stopping) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if ((fds[k].revents & POLLIN) == 0) {
                continue;
            }
            Line& line = *lines[static_cast<std::size_t>(channels[k])];
            ssize_t n;
            while ((n = ::read(line.master, buffer, sizeof buffer)) > 0) {
                line.buffer.insert(line.buffer.end(), buffer, buffer + n);
            }
            Take(line, channels[k]);
        }
    }
}

void TrafficDriver::Impl::StatusLoop() {
    const int fd = ConnectUnix(socketPath);
    if (fd < 0) {
        Fail("the status poller cannot connect");
        return;
    }
    std::string pending;
    std::string answer;
    // Moves on by a fixed step, not from the last answer: at 20 a second the requests are due
    // every 50 ms, and after a slow answer the late ones follow without sleeping.
    auto next = std::chrono::steady_clock::now();
    while (!stopping && statusPerSecond > 0) {
        next += std::chrono::microseconds(1000000 / statusPerSecond);
        std::this_thread::sleep_until(next);
        const std::string request = "{\"request\":\"status\"}\n";
        if (!WriteAll(fd, request.data(), request.size()) || !ReadLine(fd, pending, answer)) {
            break;
        }
    }
    ::close(fd);
}

TrafficDriver::TrafficDriver(TrafficOptions options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = std::move(options);
}

TrafficDriver::~TrafficDriver() {
    Stop();
}

bool TrafficDriver::Start(std::string& error) {
    Impl& d = *m_impl;
    // A connection the runner closed is an error to report, not a signal that ends the bench.
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/qvr-traffic-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error = std::string("cannot make a directory: ") + std::strerror(errno);
        return false;
    }
    d.dir = pattern;
    d.socketPath = d.dir + "/control.sock";
    d.outputPath = d.dir + "/qvrhost.out";
    // The ledger file and its side files are deleted here and again in Stop, so the option must
    // never name a ledger that is to be kept.
    if (!d.options.ledgerFile.empty()) {
        for (const char* suffix : {"", "-wal", "-shm", "-ids"}) {
            std::remove((d.options.ledgerFile + suffix).c_str());
        }
    }
    // Each step needs the one before: the configuration names the lines' devices, the host reads
    // the configuration, and the senders connect to the host's socket. A false return leaves what
    // was already made for Stop or the destructor to take down.
    if (!d.MakeLines(error) || !d.WriteConfig(error) || !d.Spawn(error) ||
        !d.ConnectSenders(error)) {
        return false;
    }
    for (int i = 0; i < kPollers; ++i) {
        d.pollers.emplace_back([&d, i] { d.PollerLoop(i); });
    }
    // Set before the first Queue: a frame taken while it was still false would not queue its
    // channel's next command.
    d.running = true;
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        d.Queue(static_cast<int>(i));
    }
    const auto end = std::chrono::steady_clock::now() + kFirstFramesTimeout;
    // Waits until each line has had a command frame; a wake-up stream alone does not count, since
    // Take raises woken only on an expected frame.
    while (d.woken < d.options.channels) {
        if (!Error().empty() || std::chrono::steady_clock::now() > end) {
            error = "only " + std::to_string(d.woken.load()) + " of " +
                    std::to_string(d.options.channels) + " RTUs were reached. " + Error() + " " +
                    Tail(ReadFile(d.outputPath));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The result is thrown away: the call sets the baselines, so the caller's first sample begins
    // after the warm-up.
    Take();
    return true;
}

TrafficSample TrafficDriver::Take() {
    Impl& d = *m_impl;
    TrafficSample s;
    const std::int64_t now = MonotonicNs();
    const double cpu = d.pid > 0 ? ProcessCpuSeconds(d.pid) : 0;
    std::lock_guard<std::mutex> lock(d.sampleMutex);
    // commands is raised after a frame's time is stored and outside this lock, so the count and
    // toLine may differ by frames being taken at that moment.
    const std::uint64_t total = d.commands.load();
    s.commands = total - d.takenCommands;
    s.toLine.swap(d.toLine);
    s.sendAnswer.swap(d.sendAnswer);
    s.cpuSeconds = cpu - d.takenCpu;
    s.wallSeconds = static_cast<double>(now - d.takenNs) * 1e-9;
    d.takenCommands = total;
    d.takenCpu = cpu;
    d.takenNs = now;
    return s;
}

std::uint64_t TrafficDriver::CommandsSoFar() const {
    return m_impl->commands.load();
}

// total counts from the start of the traffic, as CommandsSoFar does. The stall timer restarts
// whenever the count moves, so a slow run has no overall limit, while 30 s without a frame ends
// it.
bool TrafficDriver::AwaitCommands(std::uint64_t total, std::string& error) {
    Impl& d = *m_impl;
    std::uint64_t last = d.commands.load();
    auto progress = std::chrono::steady_clock::now();
    while (d.commands.load() < total) {
        error = Error();
        if (!error.empty()) {
            return false;
        }
        const std::uint64_t now = d.commands.load();
        if (now != last) {
            last = now;
            progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - progress > kStallTimeout) {
            error = "no frame reached the line for 30 s after " + std::to_string(now) +
                    " commands: " + Tail(ReadFile(d.outputPath));
            return false;
        }
        // Taken now and then, so that the samples kept meanwhile stay small.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Times are thrown away here but the counters are not: the next Take still gives all
        // commands since the one before, with only the times stored after the last clear.
        std::lock_guard<std::mutex> lock(d.sampleMutex);
        d.toLine.clear();
        d.sendAnswer.clear();
    }
    return true;
}

namespace {

// The port the runner said it listens on ("http: http://127.0.0.1:PORT/"), 0 before it said.
int HttpPortOf(const std::string& output) {
    const std::string mark = "http: http://127.0.0.1:";
    const std::size_t at = output.find(mark);
    // atoi stops at the slash: an address ending in :8080/ gives 8080.
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + mark.size());
}

}  // namespace

double TrafficDriver::Scrape(const std::string& path, std::size_t* bytes) {
    const int port = HttpPortOf(ReadFile(m_impl->outputPath));
    if (port <= 0) {
        return -1;
    }
    const std::int64_t start = MonotonicNs();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    // With Connection: close the server ends the answer by closing, so reading to the end needs no
    // Content-Length.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Connection: close\r\n\r\n";
    std::string answer;
    char buf[65536];
    bool ok = WriteAll(fd, request.data(), request.size());
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok || answer.rfind("HTTP/1.1 200", 0) != 0) {
        return -1;
    }
    if (bytes) {
        *bytes = answer.size();
    }
    return static_cast<double>(MonotonicNs() - start) * 1e-9;
}

double TrafficDriver::StatusSeconds() {
    Impl& d = *m_impl;
    const std::string request = "{\"request\":\"status\"}\n";
    // The runner closes a connection left idle for its idle time (a minute by default), as
    // this one is between two probes of a long soak: then it is made again, untimed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            if (d.statusFd >= 0) {
                ::close(d.statusFd);
            }
            // Half a line from the old connection must not be joined to the new one's first
            // answer.
            d.statusPending.clear();
            d.statusFd = ConnectUnix(d.socketPath);
        }
        std::string answer;
        const std::int64_t start = MonotonicNs();
        // A closing notice from the runner is read where the answer was expected, so it is told by
        // its text and sends the loop round again.
        if (d.statusFd < 0 || !WriteAll(d.statusFd, request.data(), request.size()) ||
            !ReadLine(d.statusFd, d.statusPending, answer) ||
            answer.find("; closing the connection") != std::string::npos) {
            continue;
        }
        return answer.find("\"ok\":false") == 0 ? -1
                                                : static_cast<double>(MonotonicNs() - start) * 1e-9;
    }
    return -1;
}

void TrafficDriver::PollStatus(int perSecond) {
    Impl& d = *m_impl;
    d.statusPerSecond = perSecond;
    if (d.statusPoller.joinable()) {
        d.statusPoller.join();
    }
    if (perSecond > 0) {
        d.statusPoller = std::thread([&d] { d.StatusLoop(); });
    }
}

std::uint64_t TrafficDriver::ResidentBytes() const {
    // Read word by word, so the number is the word after VmRSS:, in kibibytes: 2048 gives 2097152
    // bytes. With no process the file is missing and the result is 0.
    std::istringstream status(ReadFile("/proc/" + std::to_string(m_impl->pid) + "/status"));
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

std::string TrafficDriver::Error() const {
    std::lock_guard<std::mutex> lock(m_impl->sampleMutex);
    return m_impl->error;
}

void TrafficDriver::Stop() {
    // May be called again: what is already taken down is empty or -1. stopping stays set, so a
    // stopped driver cannot be started again.
    Impl& d = *m_impl;
    d.running = false;
    // The status poller goes first, while the host still runs and can answer the request it may be
    // waiting for.
    d.statusPerSecond = 0;
    if (d.statusPoller.joinable()) {
        d.statusPoller.join();
    }
    // Set before the host is ended, so that ReaderLoop does not record the closing connections as
    // failures.
    d.stopping = true;
    for (auto& s : d.senders) {
        s->ready.notify_all();
        if (s->writer.joinable()) {
            s->writer.join();
        }
    }
    if (d.pid > 0) {
        ::kill(d.pid, SIGTERM);
        bool ended = false;
        // 400 waits of 25 ms give the host about 10 s to end in order before SIGKILL.
        for (int i = 0; i < 400 && !ended; ++i) {
            ended = ::waitpid(d.pid, nullptr, WNOHANG) == d.pid;
            if (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        if (!ended) {
            ::kill(d.pid, SIGKILL);
            ::waitpid(d.pid, nullptr, 0);
        }
        d.pid = -1;
    }
    // The shutdown wakes a reader still blocked in read; the descriptor is closed only after the
    // join, so that its number cannot be reused under the reader.
    for (auto& s : d.senders) {
        ::shutdown(s->fd, SHUT_RDWR);
        if (s->reader.joinable()) {
            s->reader.join();
        }
        ::close(s->fd);
    }
    d.senders.clear();
    for (std::thread& t : d.pollers) {
        t.join();
    }
    d.pollers.clear();
    if (d.statusFd >= 0) {
        ::close(d.statusFd);
        d.statusFd = -1;
    }
    for (auto& line : d.lines) {
        ::close(line->master);
        if (line->slave >= 0) {
            ::close(line->slave);
        }
    }
    d.lines.clear();
    if (!d.options.ledgerFile.empty()) {
        for (const char* suffix : {"", "-wal", "-shm", "-ids"}) {
            std::remove((d.options.ledgerFile + suffix).c_str());
        }
    }
    if (!d.dir.empty()) {
        const std::string rm = "rm -rf '" + d.dir + "'";
        if (std::system(rm.c_str()) != 0) {
            std::fprintf(stderr, "cannot remove %s\n", d.dir.c_str());
        }
        d.dir.clear();
    }
}

}  // namespace qvr::bench
