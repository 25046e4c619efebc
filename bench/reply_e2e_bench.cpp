// Reply time end to end: an RTU's frame goes into a pseudo-terminal, and the time is taken
// from the frame's last byte written to the last byte of the acknowledgement read back on the
// same line. Two programs answer in turn on the same pseudo-terminal: the real qvrhost
// process (plug-in, LINK protocol, RTU log line, acknowledgement frame) and reply_floor, the
// least a program can do (poll, read, write a fixed answer), which is the floor of this
// machine. Each repetition measures both, the order alternating, so that the ratio of the two
// comes from side-by-side figures.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "bench/support/BrokerRig.h"
#include "bench/support/ReplyLatency.h"
#include "link/HexText.h"
#include "link/LinkFrame.h"

#ifndef QVR_BENCH_QVRHOST
#error "QVR_BENCH_QVRHOST must name the qvrhost program"
#endif

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::Goal;
using qvr::bench::MonotonicNs;
using qvr::bench::Program;
using qvr::bench::RatioSpec;
using qvr::bench::ReadWholeFile;
using qvr::bench::WorkDir;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRtuAddress = 0x0107;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kAnswerTimeout = std::chrono::seconds(5);

const Bytes kFrame = qvr::link::BuildLinkFrame(qvr::link::TwoByteAddress(kRtuAddress), {0x55});
// What the LINK protocol has the channel answer (0x06) to that RTU.
const Bytes kAnswer = qvr::link::BuildLinkFrame(qvr::link::TwoByteAddress(kRtuAddress), {0x06});

struct Settings {
    int frames;       // per side and repetition
    int repetitions;  // each measures both sides
};

// The RTU's end of a pseudo-terminal; the programs open the other end by its path.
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

    bool Write(const Bytes& bytes) {
        return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until want bytes came or the time ran out; true when exactly those came.
    bool ReadAnswer(const Bytes& want, std::chrono::milliseconds timeout) {
        Bytes got;
        const std::int64_t end = MonotonicNs() + timeout.count() * 1000000;
        while (got.size() < want.size()) {
            const std::int64_t leftMs = (end - MonotonicNs()) / 1000000;
            if (leftMs < 0) {
                return false;
            }
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(leftMs) + 1) <= 0) {
                continue;
            }
            std::uint8_t buffer[256];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
            }
        }
        return got == want;
    }
    // Whatever is left on the line from an earlier program.
    void Drain() {
        std::uint8_t buffer[256];
        while (::read(m_master, buffer, sizeof buffer) > 0) {
        }
    }

private:
    int m_master = -1;
    std::string m_device;
    std::string m_error;
};

bool WriteHostConfig(const std::string& path, const std::string& device) {
    std::ofstream out(path);
    out << "[host]\n"
           "tick_ms = 100\n\n"
           "[[port]]\n"
           "number = 1\n"
           "device = \""
        << device
        << "\"\n\n"
           "[[channel]]\n"
           "name = \"bench\"\n"
           "type = \"GPRS_SERIAL\"\n"
           "port = 1\n"
           "protocols = [\"LINK\"]\n\n"
           "[[rtu]]\n"
           "id = 7\n"
           "address = "
        << kRtuAddress
        << "\n"
           "callset = \"GPRS_SERIAL(COM1)\"\n";
    return static_cast<bool>(out);
}

// Offers the frame until an answer comes back: the program has its port open and answers.
bool WaitUntilAnswering(RtuLine& line) {
    const auto end = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < end) {
        if (line.Write(kFrame) && line.ReadAnswer(kAnswer, std::chrono::milliseconds(200))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            line.Drain();  // answers to frames offered before the port was open
            return true;
        }
    }
    return false;
}

// Seconds from each frame's last byte written to the answer's last byte read. A pause of 1 to
// 3 ms before each frame lets the answering program go back to waiting, as between the
// frames of a real RTU. Empty when an answer was missing or wrong.
std::vector<double> MeasureAnswers(RtuLine& line, int frames, std::mt19937& random) {
    std::uniform_int_distribution<int> pauseUs(1000, 3000);
    std::vector<double> seconds;
    seconds.reserve(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        if (!line.Write(kFrame)) {
            return {};
        }
        const std::int64_t written = MonotonicNs();
        if (!line.ReadAnswer(
                kAnswer, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTimeout))) {
            return {};
        }
        seconds.push_back(static_cast<double>(MonotonicNs() - written) * 1e-9);
    }
    return seconds;
}

enum class Side { Floor, Host };

struct SideResult {
    std::vector<double> seconds;
    std::string error;
};

SideResult MeasureSide(Side side, RtuLine& line, const WorkDir& dir, int frames,
                       std::mt19937& random) {
    SideResult result;
    std::vector<std::string> args;
    std::string output;
    if (side == Side::Floor) {
        output = dir.Path() + "/floor.out";
        args = {QVR_BENCH_REPLY_FLOOR, line.Device(), qvr::link::FormatHex(kAnswer)};
    } else {
        output = dir.Path() + "/qvrhost.out";
        const std::string config = dir.Path() + "/qvrhost.toml";
        if (!WriteHostConfig(config, line.Device())) {
            result.error = "cannot write " + config;
            return result;
        }
        args = {QVR_BENCH_QVRHOST,
                "--config",
                config,
                "--plugins",
                QVR_BENCH_PLUGIN_DIR,
                "--control",
                dir.Path() + "/control.sock"};
    }
    line.Drain();
    Program program;
    if (!program.Start(args, output)) {
        result.error = "cannot start " + args[0];
        return result;
    }
    if (!WaitUntilAnswering(line)) {
        program.Stop();
        result.error = args[0] + " never answered; its output:\n" + ReadWholeFile(output);
        return result;
    }
    result.seconds = MeasureAnswers(line, frames, random);
    program.Stop();
    if (result.seconds.empty()) {
        result.error = args[0] + " missed an answer; its output:\n" + ReadWholeFile(output);
    }
    return result;
}

void MeasureBoth(benchmark::State& state, int frames) {
    RtuLine line;
    WorkDir dir;
    if (!line.Ok() || dir.Path().empty()) {
        state.SkipWithError(line.Ok() ? "no temporary directory" : line.Error().c_str());
        return;
    }
    std::mt19937 random(7);
    static int repetition = 0;
    for (auto _ : state) {
        // Alternate which side goes first, so that neither always meets the same moment.
        const bool hostFirst = (repetition++ % 2) == 1;
        SideResult first =
            MeasureSide(hostFirst ? Side::Host : Side::Floor, line, dir, frames, random);
        SideResult second =
            MeasureSide(hostFirst ? Side::Floor : Side::Host, line, dir, frames, random);
        SideResult& host = hostFirst ? first : second;
        SideResult& floor = hostFirst ? second : first;
        for (const SideResult* r : {&host, &floor}) {
            if (!r->error.empty()) {
                std::fprintf(stderr, "%s\n", r->error.c_str());
                state.SkipWithError("a side did not answer every frame");
                return;
            }
        }
        const double floorP50 = qvr::bench::Quantile(floor.seconds, 0.50);
        const double floorP99 = qvr::bench::Quantile(floor.seconds, 0.99);
        const double hostP50 = qvr::bench::Quantile(host.seconds, 0.50);
        const double hostP99 = qvr::bench::Quantile(host.seconds, 0.99);
        state.counters["floor_p50_ms"] = floorP50 * 1e3;
        state.counters["floor_p99_ms"] = floorP99 * 1e3;
        state.counters["host_p50_ms"] = hostP50 * 1e3;
        state.counters["host_p99_ms"] = hostP99 * 1e3;
        state.counters["p50_ratio"] = floorP50 > 0 ? hostP50 / floorP50 : 0;
        state.counters["p99_ratio"] = floorP99 > 0 ? hostP99 / floorP99 : 0;
        state.counters["frames"] = static_cast<double>(frames);
    }
}

constexpr char kRun[] = "reply/e2e/qvrhost_vs_floor";

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    const Settings settings = options.smoke ? Settings{50, 1} : Settings{1000, 5};
    benchmark::RegisterBenchmark(
        kRun, [settings](benchmark::State& state) { MeasureBoth(state, settings.frames); })
        ->Iterations(1)
        ->Repetitions(settings.repetitions)
        ->Unit(benchmark::kMillisecond);
    return {
        CounterRatio("reply p99, qvrhost / floor", "p99_ratio", kRun, "", Goal::AtMost, 2.0),
        CounterRatio("reply p50, qvrhost / floor", "p50_ratio", kRun, ""),
        CounterRatio("reply p99, ms, qvrhost", "host_p99_ms", kRun, ""),
        CounterRatio("reply p99, ms, floor", "floor_p99_ms", kRun, ""),
        CounterRatio("reply p50, ms, qvrhost", "host_p50_ms", kRun, ""),
        CounterRatio("reply p50, ms, floor", "floor_p50_ms", kRun, ""),
    };
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
