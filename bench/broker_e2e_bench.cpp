// A command through the broker: the time from a cmd message handed to a local mosquitto to its
// frame's last byte on the line, through the real qvrhost process. The bench runs the broker
// (on 127.0.0.1, a free port, a configuration of its own), qvrhost with one direct-mode
// channel on a pseudo-terminal, and the RTU at the far end of that line: it answers each
// command frame, so that the RTU stays in contact and every command goes out at once. Once
// with the ledger in memory, once with its file (each command committed before it enters the
// pending list).
#include <benchmark/benchmark.h>

#include <mosquitto.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchMain.h"
#include "bench/support/BrokerRig.h"
#include "bench/support/ReplyLatency.h"
#include "link/LinkFrame.h"

#ifndef QVR_BENCH_QVRHOST
#error "QVR_BENCH_QVRHOST must name the qvrhost program"
#endif

namespace {

using qvr::bench::BenchHostConfig;
using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::MonotonicNs;
using qvr::bench::Program;
using qvr::bench::RatioSpec;
using qvr::bench::ReadWholeFile;
using qvr::bench::RtuLine;
using qvr::bench::StartBroker;
using qvr::bench::StartConnectedHost;
using qvr::bench::WorkDir;
using qvr::bench::WriteBenchHostConfig;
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
    RtuLine line(kReply);
    WorkDir dir;
    Program broker;
    int port = 0;
    if (!line.Ok()) {
        run.error = line.Error();
        return run;
    }
    if (!StartBroker(dir, broker, port, run.error)) {
        return run;
    }
    const BenchHostConfig config{port, kPrefix, line.Device(), kRtuAddress,
                                 ledgerFile ? dir.File("ledger.db") : std::string()};
    if (!WriteBenchHostConfig(dir.File("qvrhost.toml"), config)) {
        run.error = "cannot write the qvrhost configuration";
        return run;
    }
    Program host;
    if (!StartConnectedHost(dir, QVR_BENCH_QVRHOST, QVR_BENCH_PLUGIN_DIR,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout),
                            host, run.error)) {
        return run;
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
            "the first command never reached the line: " + ReadWholeFile(dir.File("qvrhost.out"));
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
                        " never reached the line: " + ReadWholeFile(dir.File("qvrhost.out"));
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
