// The control socket: a send request to its command in the channel's pending list (the
// answer is written only once the command is in the list, so the round trip bounds it from
// above), and how many events a second one watcher is given.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ControlClient.h"
#include "bench/support/BenchMain.h"
#include "channels/ChannelCommands.h"
#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "control/ControlServer.h"
#include "events/EventBus.h"
#include "host/AcqThread.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "ledger/DurableTransitions.h"
#include "ledger/LedgerDatabase.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::Goal;
using qvr::bench::RatioSpec;
using qvr::ctl::ControlClient;
using namespace qvr::runner;
using Clock = std::chrono::steady_clock;

constexpr int kRtu = 7;
// The ledger file of the runs with one, in the working directory (a disk, not a tmpfs).
constexpr char kLedgerFile[] = "control_bench_ledger.db";
// The pending list is emptied after this many commands, outside the timing, so that every
// sample meets a list of the same length.
constexpr int kListLength = 1000;

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// One channel (not running: what enters its list stays there), its care, the ledger, the bus,
// the host's control and its server on a socket of its own.
class ControlledHost {
public:
    // withFile: the ledger kept in a file, made in the working directory (a disk).
    explicit ControlledHost(bool withFile = false) : care(channel, ledger, status, 30) {
        char templ[] = "/tmp/qvr-control-bench-XXXXXX";
        dir = mkdtemp(templ) ? templ : "/tmp";
        path = dir + "/control.sock";
        if (withFile) {
            RemoveLedgerFile();
            Result<std::unique_ptr<LedgerDatabase>> opened = LedgerDatabase::Open(kLedgerFile);
            if (!opened) {
                error = opened.error();
                return;
            }
            file = std::move(opened).value();
            stored = std::make_unique<DurableTransitions>(*file);
            ledger.SetTransitions(stored.get());
        }
        CRTUDef def;
        def.m_nRTUID = kRtu;
        def.m_nAddress = kRtu;
        def.m_strCallSet = "GPRS_SERIAL(COM1)";
        HostStore::Instance().PutRTU(def);
        ChannelConfig ch;
        ch.name = "direct";
        ch.port = 1;
        config.channels.push_back(ch);
        RtuConfig rtu;
        rtu.id = kRtu;
        rtu.address = kRtu;
        rtu.callset = "GPRS_SERIAL(COM1)";
        config.rtus.push_back(rtu);
        status.name = "direct";
        control = std::make_unique<CommandService>(
            config, std::vector<ControlledChannel>{{&channel, &care, &status, 1, "/dev/null"}},
            ledger, nullptr, [](const Text&) { return true; });
        server = std::make_unique<ControlServer>(*control, bus);
        ok = server->Start(path, -1, error);
    }
    ~ControlledHost() {
        if (server) {
            server->Stop();
        }
        care.Drain(DateTime::Now());
        HostStore::Instance().Clear();
        rmdir(dir.c_str());
        ledger.SetTransitions(nullptr);
        if (file) {
            stored.reset();
            file.reset();
            RemoveLedgerFile();
        }
    }
    static void RemoveLedgerFile() {
        for (const char* suffix : {"", "-wal", "-shm", "-ids"}) {
            std::remove((std::string(kLedgerFile) + suffix).c_str());
        }
    }
    int Pending() {
        std::lock_guard<CriticalSection> lock(channel.m_csCommand);
        return channel.m_arrCommand.GetSize();
    }

    std::string dir, path, error;
    bool ok = false;
    std::unique_ptr<LedgerDatabase> file;
    std::unique_ptr<DurableTransitions> stored;
    RunnerConfig config;
    EventBus bus;
    CQVRAcqThread channel;
    CommandLedger ledger{&bus};
    ChannelStatus status;
    ChannelCommands care;
    std::unique_ptr<CommandService> control;
    std::unique_ptr<ControlServer> server;
};

// The runner notes every submitted command on stderr; here that goes to /dev/null, so that a
// terminal's speed is not what is measured.
class QuietStderr {
public:
    QuietStderr() : m_saved(dup(2)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(m_saved, 2);
        close(m_saved);
    }

private:
    int m_saved;
};

void SendToPendingList(benchmark::State& state, bool withFile) {
    QuietStderr quiet;
    ControlledHost host(withFile);
    ControlClient client;
    std::string error;
    if (!host.ok || !client.Connect(host.path, error)) {
        state.SkipWithError((host.error + error).c_str());
        return;
    }
    const std::string request = R"({"request":"send","rtu":7,"phone":"77","param":3})";
    std::vector<double> samples;
    std::string answer;
    int inList = 0;
    for (auto _ : state) {
        const auto sent = Clock::now();
        client.SendLine(request);
        if (client.ReadLine(answer, 5000) != ControlClient::ReadResult::Line ||
            answer.find("\"ok\":true") == std::string::npos) {
            state.SkipWithError(("no good answer: " + answer).c_str());
            break;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - sent).count();
        state.SetIterationTime(secs);
        samples.push_back(secs);
        if (++inList == kListLength) {
            if (host.Pending() != kListLength) {
                state.SkipWithError("a command answered is not in the pending list");
                break;
            }
            host.care.Drain(DateTime::Now());
            inList = 0;
        }
    }
    state.counters["p50_us"] = Quantile(samples, 0.50) * 1e6;
    state.counters["p99_us"] = Quantile(samples, 0.99) * 1e6;
    state.counters["p99_ms"] = Quantile(samples, 0.99) * 1e3;
    state.counters["max_us"] = Quantile(samples, 1.0) * 1e6;
}

// Events published as fast as one thread can, a watcher reading them as fast as it can: what
// it is given a second. When it falls behind, its queue drops and says how many.
void EventsToOneWatcher(benchmark::State& state, int events) {
    ControlledHost host;
    ControlClient watcher;
    std::string error;
    if (!host.ok || !watcher.Connect(host.path, error)) {
        state.SkipWithError((host.error + error).c_str());
        return;
    }
    std::string line;
    watcher.SendLine(R"({"request":"watch","events":["log"]})");
    watcher.ReadLine(line, 5000);
    std::uint64_t delivered = 0;
    std::uint64_t lost = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::thread publisher([&host, events] {
            for (int n = 0; n < events; ++n) {
                host.bus.Publish(MakeLogEvent("direct", "RTU 7", kRtu,
                                              "4F 4B 10 20 30 40 50 60 " + std::to_string(n)));
            }
        });
        std::uint64_t seen = 0;
        while (seen < static_cast<std::uint64_t>(events)) {
            if (watcher.ReadLine(line, 5000) != ControlClient::ReadResult::Line) {
                state.SkipWithError("the watcher was given nothing for 5 s");
                break;
            }
            if (line.compare(0, 15, "{\"event\":\"lost\"") == 0) {
                const auto count = nlohmann::json::parse(line).at("count").get<std::uint64_t>();
                lost += count;
                seen += count;
            } else {
                ++delivered;
                ++seen;
            }
        }
        publisher.join();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += secs;
        state.SetIterationTime(secs);
    }
    state.counters["events_per_s"] = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    state.counters["lost"] = static_cast<double>(lost);
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    const int sends = options.smoke ? 200 : 20000;
    const int events = options.smoke ? 20000 : 200000;
    benchmark::RegisterBenchmark("control/send-to-pending-list",
                                 [](benchmark::State& s) { SendToPendingList(s, false); })
        ->Iterations(sends)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    // Each submission one committed transaction of the ledger file: far fewer are needed.
    benchmark::RegisterBenchmark("control/send-to-pending-list/ledger-file",
                                 [](benchmark::State& s) { SendToPendingList(s, true); })
        ->Iterations(options.smoke ? 50 : 2000)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("control/events-to-one-watcher",
                                 [events](benchmark::State& s) { EventsToOneWatcher(s, events); })
        ->Iterations(options.smoke ? 1 : 5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return {
        CounterRatio("send to pending list p99, ms", "p99_ms", "control/send-to-pending-list", "",
                     Goal::AtMost, 1.0),
        CounterRatio("send to pending list p50, us", "p50_us", "control/send-to-pending-list", ""),
        CounterRatio("send with a ledger file p50, us", "p50_us",
                     "control/send-to-pending-list/ledger-file", ""),
        CounterRatio("send with a ledger file p99, ms", "p99_ms",
                     "control/send-to-pending-list/ledger-file", ""),
        CounterRatio("events a second to one watcher", "events_per_s",
                     "control/events-to-one-watcher", ""),
        CounterRatio("events the watcher's queue dropped", "lost", "control/events-to-one-watcher",
                     "")};
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
