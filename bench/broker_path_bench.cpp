// A command's whole road through the broker, against the least that road can cost. The bench
// runs its own mosquitto (127.0.0.1, a free port) and, on one side, the real qvrhost with one
// direct-mode channel on a pseudo-terminal whose far end the bench plays as the RTU: a cmd is
// published (QoS 1) and timed until its outcome arrives from the broker. On the other side,
// the floor: the same client publishes to a topic that a second client of the bench
// republishes to a topic the first one subscribes to, through a broker started the same way
// with the same QoS. One message at a time on both sides, closed loop.
#include <benchmark/benchmark.h>

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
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
using qvr::bench::Goal;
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
constexpr int kQos = 1;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kMessageTimeout = std::chrono::seconds(5);

// What the RTU sends back to every command: "OK".
const Bytes kReply =
    qvr::link::BuildLinkFrame(qvr::link::TwoByteAddress(kRtuAddress), {0x4F, 0x4B});

Bytes CommandFrame(int param) {
    return qvr::link::BuildLinkFrame(
        qvr::link::TextAddress(kPhone),
        {static_cast<std::uint8_t>(param & 0xFF), static_cast<std::uint8_t>(param >> 8)});
}

std::string Topic(const char* leaf) {
    return std::string(kPrefix) + "/" + leaf;
}

// The same JSON object on both sides: the cmd qvrhost takes, and the floor's message.
std::string CmdPayload(int param, const std::string& ref) {
    return "{\"rtu\":7,\"phone\":\"" + std::string(kPhone) +
           "\",\"param\":" + std::to_string(param) + ",\"ref\":\"" + ref + "\"}";
}

// The value of "ref" in a JSON object as qvrhost and the bench write it; empty when none.
std::string RefOf(const std::string& payload) {
    const std::string key = "\"ref\":\"";
    const std::size_t at = payload.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = payload.find('"', at + key.size());
    return end == std::string::npos ? std::string()
                                    : payload.substr(at + key.size(), end - at - key.size());
}

// A libmosquitto client with its own network thread. It either republishes every message it
// gets to one topic (an echo), or keeps each one's arrival time and payload by its ref.
class Client {
public:
    Client(const std::string& id, int port, std::string echoTo = {}) : m_echoTo(std::move(echoTo)) {
        m_mosq = mosquitto_new(id.c_str(), true, this);
        if (m_mosq == nullptr) {
            return;
        }
        mosquitto_subscribe_callback_set(m_mosq, &Client::OnSubscribe);
        mosquitto_message_callback_set(m_mosq, &Client::OnMessage);
        m_ok = mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1) == MOSQ_ERR_SUCCESS &&
               mosquitto_connect(m_mosq, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    ~Client() {
        if (m_mosq) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
            mosquitto_destroy(m_mosq);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Ok() const { return m_ok; }

    // Subscribes and waits until the broker has granted it.
    bool Subscribe(const std::string& topic) {
        int mid = 0;
        if (mosquitto_subscribe(m_mosq, &mid, topic.c_str(), kQos) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kMessageTimeout, [&] { return m_granted.count(mid) != 0; });
    }

    bool Publish(const std::string& topic, const std::string& payload) {
        return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), kQos, false) == MOSQ_ERR_SUCCESS;
    }

    // The arrival time of the message with this ref (and its payload); -1 when none came in
    // time. The message is forgotten.
    std::int64_t Await(const std::string& ref, std::chrono::milliseconds timeout,
                       std::string* payload) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [&] { return m_arrived.count(ref) != 0; })) {
            return -1;
        }
        const auto it = m_arrived.find(ref);
        const std::int64_t at = it->second.first;
        if (payload) {
            *payload = it->second.second;
        }
        m_arrived.erase(it);
        return at;
    }

private:
    static void OnSubscribe(mosquitto*, void* self, int mid, int, const int*) {
        auto* client = static_cast<Client*>(self);
        {
            std::lock_guard<std::mutex> lock(client->m_mutex);
            client->m_granted.insert({mid, true});
        }
        client->m_cv.notify_all();
    }
    static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message) {
        const std::int64_t at = MonotonicNs();
        auto* client = static_cast<Client*>(self);
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        if (!client->m_echoTo.empty()) {
            mosquitto_publish(mosq, nullptr, client->m_echoTo.c_str(),
                              static_cast<int>(payload.size()), payload.data(), kQos, false);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(client->m_mutex);
            client->m_arrived[RefOf(payload)] = {at, payload};
        }
        client->m_cv.notify_all();
    }

    mosquitto* m_mosq = nullptr;
    bool m_ok = false;
    const std::string m_echoTo;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<int, bool> m_granted;
    std::map<std::string, std::pair<std::int64_t, std::string>> m_arrived;
};

struct Run {
    std::vector<double> seconds;
    std::string error;
};

// Between two messages, on both sides alike: the one before is settled and acknowledged.
void Pause(std::mt19937& random) {
    std::uniform_int_distribution<int> pauseUs(2000, 5000);
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
}

// cmd published -> its outcome received, through qvrhost and the RTU on its line.
Run MeasureCommands(int commands, std::mt19937& random) {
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
    if (!WriteBenchHostConfig(dir.File("qvrhost.toml"),
                              BenchHostConfig{port, kPrefix, line.Device(), kRtuAddress, ""})) {
        run.error = "cannot write the qvrhost configuration";
        return run;
    }
    // The same overrides as the traffic programs: another qvrhost or plug-in directory.
    const char* program = std::getenv("QVR_BENCH_QVRHOST");
    const char* plugins = std::getenv("QVR_BENCH_PLUGINS");
    Program host;
    if (!StartConnectedHost(dir, program ? program : QVR_BENCH_QVRHOST,
                            plugins ? plugins : QVR_BENCH_PLUGIN_DIR,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout),
                            host, run.error)) {
        return run;
    }
    Client central("qvr-bench-central", port);
    if (!central.Ok() || !central.Subscribe(Topic("outcome"))) {
        run.error = "the central client cannot connect or subscribe";
        return run;
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMessageTimeout);
    // The first command wakes the RTU and is not timed; from then on each reply keeps it in
    // contact and every command goes out at once.
    std::string outcome;
    if (!central.Publish(Topic("cmd"), CmdPayload(1, "wake")) ||
        !line.AwaitAndAnswer(CommandFrame(1), kStartTimeout, nullptr) ||
        central.Await("wake", timeout, &outcome) < 0) {
        run.error = "the first command was not answered: " + ReadWholeFile(dir.File("qvrhost.out"));
        return run;
    }
    for (int i = 0; i < commands; ++i) {
        Pause(random);
        line.Drain();
        const int param = 2 + i;
        const std::string ref = "b-" + std::to_string(param);
        const std::int64_t sent = MonotonicNs();
        if (!central.Publish(Topic("cmd"), CmdPayload(param, ref)) ||
            !line.AwaitAndAnswer(CommandFrame(param), timeout, nullptr)) {
            run.error = "command " + ref +
                        " never reached the line: " + ReadWholeFile(dir.File("qvrhost.out"));
            run.seconds.clear();
            return run;
        }
        const std::int64_t arrived = central.Await(ref, timeout, &outcome);
        if (arrived < 0 || outcome.find("\"outcome\":\"answered\"") == std::string::npos) {
            run.error = "command " + ref + " has no answered outcome (" + outcome +
                        "): " + ReadWholeFile(dir.File("qvrhost.out"));
            run.seconds.clear();
            return run;
        }
        run.seconds.push_back(static_cast<double>(arrived - sent) * 1e-9);
    }
    host.Stop();
    broker.Stop();
    return run;
}

// The floor: publisher -> echo client -> subscriber, through a broker started the same way.
Run MeasureEcho(int messages, std::mt19937& random) {
    Run run;
    WorkDir dir;
    Program broker;
    int port = 0;
    if (!StartBroker(dir, broker, port, run.error)) {
        return run;
    }
    Client echo("qvr-bench-echo", port, Topic("echo/out"));
    Client central("qvr-bench-central", port);
    if (!echo.Ok() || !echo.Subscribe(Topic("echo/in")) || !central.Ok() ||
        !central.Subscribe(Topic("echo/out"))) {
        run.error = "the echo clients cannot connect or subscribe";
        return run;
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMessageTimeout);
    if (!central.Publish(Topic("echo/in"), CmdPayload(1, "wake")) ||
        central.Await("wake", timeout, nullptr) < 0) {
        run.error = "the first message did not come back";
        return run;
    }
    for (int i = 0; i < messages; ++i) {
        Pause(random);
        const int param = 2 + i;
        const std::string ref = "b-" + std::to_string(param);
        const std::int64_t sent = MonotonicNs();
        const bool published = central.Publish(Topic("echo/in"), CmdPayload(param, ref));
        const std::int64_t arrived = published ? central.Await(ref, timeout, nullptr) : -1;
        if (arrived < 0) {
            run.error = "message " + ref + " did not come back";
            run.seconds.clear();
            return run;
        }
        run.seconds.push_back(static_cast<double>(arrived - sent) * 1e-9);
    }
    broker.Stop();
    return run;
}

void Measure(benchmark::State& state, int count, bool throughHost) {
    std::mt19937 random(11);
    for (auto _ : state) {
        const Run run = throughHost ? MeasureCommands(count, random) : MeasureEcho(count, random);
        if (!run.error.empty()) {
            std::fprintf(stderr, "%s\n", run.error.c_str());
            state.SkipWithError("a message did not come back");
            return;
        }
        state.counters["p50_ms"] = qvr::bench::Quantile(run.seconds, 0.50) * 1e3;
        state.counters["p99_ms"] = qvr::bench::Quantile(run.seconds, 0.99) * 1e3;
        state.counters["messages"] = static_cast<double>(count);
    }
}

constexpr char kOutcome[] = "broker/cmd_to_outcome";
constexpr char kFloor[] = "broker/echo_floor";

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    mosquitto_lib_init();
    const int count = options.smoke ? 30 : 1000;
    const int repetitions = options.smoke ? 1 : 5;
    for (const bool host : {true, false}) {
        benchmark::RegisterBenchmark(
            host ? kOutcome : kFloor,
            [count, host](benchmark::State& s) { Measure(s, count, host); })
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMillisecond);
    }
    return {
        CounterRatio("cmd -> outcome p50, ms", "p50_ms", kOutcome, ""),
        CounterRatio("cmd -> outcome p99, ms", "p99_ms", kOutcome, ""),
        CounterRatio("publisher -> echo -> subscriber p50, ms", "p50_ms", kFloor, ""),
        CounterRatio("publisher -> echo -> subscriber p99, ms", "p99_ms", kFloor, ""),
        CounterRatio("cmd -> outcome p99 / echo floor p99", "p99_ms", kOutcome, kFloor),
        CounterRatio("cmd -> outcome p50 / echo floor p50", "p50_ms", kOutcome, kFloor,
                     Goal::AtMost, 2.0),
    };
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
