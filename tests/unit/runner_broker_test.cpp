// The broker bridge's rules without a broker: the [mqtt] table, the broker's URL, the names
// that go into topics, a cmd message, the outbox that waits while the broker is away, the
// back-off between attempts and the reasons a connection ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker/BrokerBridge.h"
#include "broker/BrokerCommand.h"
#include "broker/BrokerOutbox.h"
#include "broker/BrokerPayloads.h"
#include "broker/BrokerRoutes.h"
#include "config/BrokerNames.h"
#include "config/RunnerConfig.h"
#include "control/ControlRequest.h"
#include "events/RunnerEvent.h"
#include "ledger/CommandLedger.h"
#include "ledger/OutcomeEvent.h"
#include "tests/support/LoadedConfig.h"
#include "tests/support/ScratchDir.h"

#ifdef QVR_BROKER_ON_MOSQUITTO
#include <mosquitto.h>

#include <chrono>
#include <thread>

#include "broker/BridgeSystem.h"
#include "broker/BrokerSetup.h"
#include "broker/MosquittoReason.h"
#include "tests/support/LoopbackSockets.h"
#endif

using namespace qvr::runner;

namespace {

template <typename Info>
std::string CaseName(const Info& info) {
    std::string name;
    for (char c : std::string(info.param.what)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// A configuration with one [mqtt] table (lines 1 on) and nothing else.
class MqttFile {
public:
    explicit MqttFile(const std::string& table) : m_dir("runner_broker") {
        m_path = m_dir.Path("site.toml");
        std::ofstream(m_path, std::ios::binary) << "[mqtt]\n" << table;
    }
    std::string Path(const std::string& name) const { return m_dir.Path(name); }
    bool Load(RunnerConfig& config, std::string& error) const {
        return LoadConfigInto(m_path, config, error);
    }
    const std::string& path() const { return m_path; }

private:
    ScratchDir m_dir;
    std::string m_path;
};

struct BrokenMqtt {
    const char* what;
    std::string table;
    std::string expected;  // after "FILE:"
};

class BrokenMqttTable : public ::testing::TestWithParam<BrokenMqtt> {};

TEST_P(BrokenMqttTable, IsRefusedWithLineAndKey) {
    MqttFile file(GetParam().table);
    RunnerConfig config;
    std::string error;
    EXPECT_FALSE(file.Load(config, error));
    EXPECT_EQ(error.rfind(file.path() + ":" + GetParam().expected, 0), 0u) << error;
}

const std::string kBroker = "broker = \"mqtt://hub:1883\"\n";  // line 2

INSTANTIATE_TEST_SUITE_P(
    Runner, BrokenMqttTable,
    ::testing::Values(
        BrokenMqtt{"no broker", "qos = 1\n", "1: mqtt.broker: missing key"},
        BrokenMqtt{"other scheme", "broker = \"http://hub\"\n",
                   "2: mqtt.broker: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        BrokenMqtt{"password in the URL", "broker = \"mqtt://u:secret@hub\"\n",
                   "2: mqtt.broker: no user name or password in the URL"},
        BrokenMqtt{"port out of range", "broker = \"mqtt://hub:70000\"\n",
                   "2: mqtt.broker: port: expected a number from 1 to 65535"},
        BrokenMqtt{"qos 3", kBroker + "qos = 3\n", "3: mqtt.qos: expected 0, 1 or 2"},
        BrokenMqtt{"negative qos", kBroker + "qos = -1\n", "3: mqtt.qos: value -1 out of range"},
        BrokenMqtt{"no status interval", kBroker + "status_interval = 0\n",
                   "3: mqtt.status_interval: value 0 out of range"},
        BrokenMqtt{"wildcard in the prefix", kBroker + "topic_prefix = \"qvr/#\"\n",
                   "3: mqtt.topic_prefix: may hold only visible ASCII"},
        BrokenMqtt{"prefix ending in a level separator", kBroker + "topic_prefix = \"qvr/\"\n",
                   "3: mqtt.topic_prefix: must not begin or end with '/'"},
        BrokenMqtt{"broker's own topics", kBroker + "topic_prefix = \"$SYS/x\"\n",
                   "3: mqtt.topic_prefix: must not begin with '$'"},
        BrokenMqtt{"client id with a level", kBroker + "client_id = \"a/b\"\n",
                   "3: mqtt.client_id: may hold only visible ASCII"},
        BrokenMqtt{"client id with a wildcard", kBroker + "client_id = \"a+\"\n",
                   "3: mqtt.client_id: may hold only visible ASCII"},
        BrokenMqtt{"password without user", kBroker + "password_file = \"pw\"\n",
                   "3: mqtt.password_file: a password needs a username"},
        BrokenMqtt{"ca file without TLS", kBroker + "ca_file = \"ca.pem\"\n",
                   "3: mqtt.ca_file: given for a broker without TLS"},
        BrokenMqtt{"unknown key", kBroker + "keepalive = 5\n", "3: mqtt.keepalive: unknown key"}),
    [](const auto& info) { return CaseName(info); });

TEST(MqttTable, DefaultsAndTheSetupMadeFromThem) {
    MqttFile file(kBroker);
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(file.Load(config, error)) << error;
    EXPECT_TRUE(config.mqtt.given);
    EXPECT_EQ(config.mqtt.qos, 1);
    EXPECT_EQ(config.mqtt.statusInterval, 60);
    const Result<BrokerSetup> made = PrepareBrokerSetup(config, "site12");
    ASSERT_TRUE(made.ok()) << made.error();
    const BrokerSetup& setup = made.value();
    EXPECT_EQ(setup.clientId, "site12-site");
    EXPECT_EQ(setup.topics.Prefix(), "qvr/site12-site");
    EXPECT_EQ(setup.topics.Cmd(), "qvr/site12-site/cmd");
    EXPECT_EQ(setup.topics.Frame(7), "qvr/site12-site/rtu/7/frame");
    EXPECT_EQ(setup.topics.Port(3), "qvr/site12-site/port/3");
    EXPECT_EQ(setup.address.host, "hub");
    EXPECT_EQ(setup.address.port, 1883);
    EXPECT_FALSE(setup.address.tls);
    EXPECT_TRUE(setup.password.empty());
}

TEST(MqttTable, WithoutItNothingOfTheBrokerIsAsked) {
    ScratchDir dir("runner_broker");
    const std::string path = dir.Path("plain.toml");
    std::ofstream(path) << "[host]\ntick_ms = 10\n";
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigInto(path, config, error)) << error;
    EXPECT_FALSE(config.mqtt.given);
}

TEST(MqttTable, ThePasswordComesFromItsFileBesideTheConfiguration) {
    MqttFile file(
        "broker = \"mqtts://hub\"\nusername = \"site\"\npassword_file = \"pw\"\n"
        "ca_file = \"ca.pem\"\nclient_id = \"s-1\"\ntopic_prefix = \"plant/a\"\n");
    std::ofstream(file.Path("pw"), std::ios::binary) << "s3cret word\r\nsecond line\n";
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(file.Load(config, error)) << error;
    const Result<BrokerSetup> made = PrepareBrokerSetup(config, "ignored");
    ASSERT_TRUE(made.ok()) << made.error();
    const BrokerSetup& setup = made.value();
    EXPECT_EQ(setup.password, "s3cret word");
    EXPECT_EQ(setup.username, "site");
    EXPECT_EQ(setup.caFile, file.Path("ca.pem"));
    EXPECT_EQ(setup.address.port, 8883);
    EXPECT_TRUE(setup.address.tls);
    EXPECT_EQ(setup.clientId, "s-1");
    EXPECT_EQ(setup.topics.Status(), "plant/a/status");
}

TEST(MqttTable, AMissingOrEmptyPasswordFileIsNamedAndTheSecretNever) {
    MqttFile file("broker = \"mqtt://hub\"\nusername = \"site\"\npassword_file = \"pw\"\n");
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(file.Load(config, error)) << error;
    Result<BrokerSetup> made = PrepareBrokerSetup(config, "h");
    EXPECT_FALSE(made.ok());
    error = made.error();
    EXPECT_NE(error.find("mqtt.password_file: " + file.Path("pw") + ": cannot open"),
              std::string::npos)
        << error;
    std::ofstream(file.Path("pw"), std::ios::binary) << "\nhidden-below\n";
    made = PrepareBrokerSetup(config, "h");
    EXPECT_FALSE(made.ok());
    error = made.error();
    EXPECT_NE(error.find("holds no password on its first line"), std::string::npos) << error;
    EXPECT_EQ(error.find("hidden-below"), std::string::npos) << error;
}

struct UrlCase {
    const char* what;
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool tls;
};

class BrokerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrokerUrl, IsReadOrRefused) {
    const UrlCase& c = GetParam();
    const Result<BrokerAddress> parsed = ParseBrokerUrl(c.url);
    ASSERT_EQ(parsed.ok(), c.ok) << parsed.error();
    if (!c.ok) {
        EXPECT_FALSE(parsed.error().empty());
        return;
    }
    const BrokerAddress& a = parsed.value();
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.tls, c.tls);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, BrokerUrl,
    ::testing::Values(
        UrlCase{"plain default port", "mqtt://hub", true, "hub", 1883, false},
        UrlCase{"tls default port", "mqtts://hub.example", true, "hub.example", 8883, true},
        UrlCase{"port", "mqtt://10.0.0.5:11883", true, "10.0.0.5", 11883, false},
        UrlCase{"trailing slash", "mqtt://hub:1/", true, "hub", 1, false},
        UrlCase{"ipv6", "mqtts://[::1]:8884", true, "::1", 8884, true},
        UrlCase{"ipv6 default port", "mqtt://[fe80::1]", true, "fe80::1", 1883, false},
        UrlCase{"no host", "mqtt://:1883", false, "", 0, false},
        UrlCase{"empty port", "mqtt://hub:", false, "", 0, false},
        UrlCase{"port zero", "mqtt://hub:0", false, "", 0, false},
        UrlCase{"port not a number", "mqtt://hub:x1", false, "", 0, false},
        UrlCase{"path", "mqtt://hub/topic", false, "", 0, false},
        UrlCase{"user", "mqtt://user@hub", false, "", 0, false},
        UrlCase{"newline", "mqtt://hub\n:1883", false, "", 0, false},
        UrlCase{"unclosed ipv6", "mqtt://[::1:1883", false, "", 0, false},
        UrlCase{"no scheme", "hub:1883", false, "", 0, false}),
    [](const auto& info) { return CaseName(info); });

struct NameCase {
    const char* what;
    std::string text;
    bool fitRef;
    bool fitPrefix;
};

class TopicNames : public ::testing::TestWithParam<NameCase> {};

// Nothing from outside adds a level or a wildcard to a topic.
TEST_P(TopicNames, RefAndPrefixTakeOnlyWhatCannotChangeATopic) {
    const NameCase& c = GetParam();
    EXPECT_EQ(CheckRef(c.text).ok(), c.fitRef) << CheckRef(c.text).error();
    EXPECT_EQ(CheckClientId(c.text).ok(), c.fitRef);
    EXPECT_EQ(CheckTopicPrefix(c.text).ok(), c.fitPrefix) << CheckTopicPrefix(c.text).error();
}

INSTANTIATE_TEST_SUITE_P(
    Runner, TopicNames,
    ::testing::Values(
        NameCase{"plain", "job-17.a_b:c", true, true},
        NameCase{"uuid", "3f2b9c1e-5a4d-4e8f-9b2a-7c6d5e4f3a2b", true, true},
        NameCase{"levels", "site/12", false, true},
        NameCase{"single level wildcard", "a+b", false, false},
        NameCase{"multi level wildcard", "a#", false, false},
        NameCase{"space", "a b", false, false}, NameCase{"newline", "a\nb", false, false},
        NameCase{"nul", std::string("a\0b", 3), false, false},
        NameCase{"non ascii", "\xE7\xAB\x99", false, false}, NameCase{"empty", "", false, false},
        NameCase{"longest ref", std::string(kMaxRefBytes, 'r'), true, true},
        NameCase{"ref too long", std::string(kMaxRefBytes + 1, 'r'), false, true},
        NameCase{"prefix too long", std::string(kMaxTopicPrefixBytes + 1, 'p'), false, false},
        NameCase{"empty level", "a//b", false, false},
        NameCase{"leading level separator", "/a", false, false}),
    [](const auto& info) { return CaseName(info); });

TEST(DefaultClientId, IsTheHostAndTheRunnerWithUnfitBytesReplaced) {
    EXPECT_EQ(DefaultClientId("site12", "/etc/qvr/qvrhost.toml"), "site12-qvrhost");
    EXPECT_EQ(DefaultClientId("plant.lan", "pump station.toml"), "plant.lan-pump_station");
    EXPECT_EQ(DefaultClientId("a+b#c/d", "x"), "a_b_c_d-x");
    EXPECT_EQ(DefaultClientId("", ""), "qvrhost-qvrhost");
    EXPECT_TRUE(CheckClientId(DefaultClientId(std::string(300, 'h'), "r")).ok());
    EXPECT_TRUE(CheckTopicPrefix(DefaultTopicPrefix(DefaultClientId("a b", "c"))).ok());
}

struct CmdCase {
    const char* what;
    std::string message;
    bool ok;
    std::string ref;    // what the parser hands back, also on a refusal
    std::string error;  // beginning of it
};

class BrokerCmd : public ::testing::TestWithParam<CmdCase> {};

TEST_P(BrokerCmd, IsASendWithAnOptionalRef) {
    const CmdCase& c = GetParam();
    std::string ref;
    const Result<CommandConfig> read = ParseBrokerCommand(c.message, ref);
    const std::string& error = read.error();
    EXPECT_EQ(read.ok(), c.ok) << error;
    EXPECT_EQ(ref, c.ref);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, BrokerCmd,
    ::testing::Values(
        CmdCase{"send with ref", R"({"rtu":7,"param":3,"ref":"a-1"})", true, "a-1", ""},
        CmdCase{"send without ref", R"({"rtu":7,"payload":"0102"})", true, "", ""},
        CmdCase{"request send", R"({"request":"send","rtu":7,"ref":"x"})", true, "x", ""},
        CmdCase{"other request", R"({"request":"cancel","id":3})", false, "", "request: "},
        CmdCase{"not JSON", "rtu=7", false, "", "not JSON"},
        CmdCase{"array", "[1]", false, "", "not JSON"},
        CmdCase{"no rtu", R"({"ref":"r1"})", false, "r1", "rtu: missing key"},
        CmdCase{"bad field keeps the ref", R"({"rtu":"seven","ref":"r2"})", false, "r2",
                "rtu: expected an integer"},
        CmdCase{"unknown key", R"({"rtu":7,"ref":"r3","colour":1})", false, "r3",
                "colour: unknown key"},
        CmdCase{"ref with a level", R"({"rtu":7,"ref":"a/b"})", false, "", "ref: "},
        CmdCase{"ref with a wildcard", R"({"rtu":7,"ref":"#"})", false, "", "ref: "},
        CmdCase{"ref a number", R"({"rtu":7,"ref":5})", false, "", "ref: expected a string"},
        CmdCase{"bad payload", R"({"rtu":7,"payload":"0G"})", false, "",
                "payload: expected pairs of hex digits"},
        CmdCase{"no attempts", R"({"rtu":7,"attempts":0})", false, "", "attempts: value 0"}),
    [](const auto& info) { return CaseName(info); });

TEST(BrokerCmd, TheFieldsAreThoseOfASend) {
    std::string ref;
    const Result<CommandConfig> read = ParseBrokerCommand(
        R"({"rtu":9,"protocol":"LINK","kind":1,"param":513,"phone":"123","exclusive":true,)"
        R"("payload":"0A0B","desc":"d","attempts":2,"ref":"r"})",
        ref);
    ASSERT_TRUE(read.ok()) << read.error();
    const CommandConfig& cmd = read.value();
    EXPECT_EQ(cmd.rtu, 9);
    EXPECT_EQ(cmd.kind, 1);
    EXPECT_EQ(cmd.param, 513);
    EXPECT_EQ(cmd.phone, "123");
    EXPECT_TRUE(cmd.exclusive);
    EXPECT_EQ(cmd.payload, (ByteBuffer{0x0A, 0x0B}));
    EXPECT_EQ(cmd.attempts, 2);
}

BrokerMessage Numbered(int n) {
    return BrokerMessage{"t", std::to_string(n), 1, false, n};
}

std::vector<std::string> Drain(BrokerOutbox& box, int& mid) {
    std::vector<std::string> out;
    while (box.HasWaiting()) {
        out.push_back(box.Next().payload);
        box.MarkHandedOver(++mid);
    }
    return out;
}

TEST(BrokerOutbox, WhenFullTheOldestGoAndAreCounted) {
    BrokerOutbox box(3);
    for (int n = 1; n <= 5; ++n) {
        box.Push(Numbered(n));
    }
    EXPECT_EQ(box.Waiting(), 3u);
    EXPECT_EQ(box.TakeLost(), 2u);
    EXPECT_EQ(box.TakeLost(), 0u);
    int mid = 0;
    EXPECT_EQ(Drain(box, mid), (std::vector<std::string>{"3", "4", "5"}));
}

TEST(BrokerOutbox, WhatIsInFlightCountsAndComesBackFirstInItsOrder) {
    BrokerOutbox box(4);
    for (int n = 1; n <= 3; ++n) {
        box.Push(Numbered(n));
    }
    int mid = 100;
    // Handed over under ids that do not follow the order they went in.
    box.MarkHandedOver(7);
    box.MarkHandedOver(3);
    box.MarkHandedOver(5);
    BrokerMessage acked;
    EXPECT_TRUE(box.Acknowledge(3, acked));
    EXPECT_EQ(acked.command, 2);
    EXPECT_FALSE(box.Acknowledge(3, acked)) << "an id is acknowledged once";
    EXPECT_FALSE(box.Acknowledge(42, acked));
    box.Push(Numbered(4));
    box.Push(Numbered(5));
    box.Push(Numbered(6));  // two in flight and three waiting would be five: "4" goes
    EXPECT_EQ(box.Lost(), 1u);
    box.ConnectionLost();
    EXPECT_EQ(box.InFlight(), 0u);
    EXPECT_EQ(Drain(box, mid), (std::vector<std::string>{"1", "3", "5", "6"}));
}

TEST(BrokerOutbox, MessagesLostBeforeItAreAddedToTheCount) {
    BrokerOutbox box;
    box.AddLost(7);
    box.Push(Numbered(1));
    box.DiscardNext();
    EXPECT_EQ(box.TakeLost(), 8u);
    EXPECT_FALSE(box.HasWaiting());
}

TEST(ReconnectBackoff, DoublesFromOneSecondToAMinuteAndStartsAgainAfterAGoodConnection) {
    ReconnectBackoff b;
    std::vector<int> waits;
    for (int i = 0; i < 9; ++i) {
        waits.push_back(b.NextWaitSecs());
    }
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
    b.Reset();
    EXPECT_EQ(b.NextWaitSecs(), 1);
    EXPECT_EQ(b.NextWaitSecs(), 2);
}

TEST(BrokerPayloads, AnswersAndRefusalsNameTheRunTheRefAndTheRtu) {
    using json = nlohmann::json;
    const json accepted = json::parse(AcceptedPayload(12, "00ab", "a-1", 7, true));
    EXPECT_EQ(accepted,
              json::parse(R"({"id":12,"run":"00ab","ref":"a-1","rtu":7,"repeated":true})"));
    EXPECT_TRUE(json::parse(AcceptedPayload(3, "00ab", "", 7, false)).at("ref").is_null());
    const json rejected = json::parse(RejectedPayload("00ab", "r9", 0, "rtu: missing key"));
    EXPECT_EQ(rejected.at("outcome"), "rejected");
    EXPECT_EQ(rejected.at("reason"), "rtu: missing key");
    EXPECT_EQ(rejected.at("ref"), "r9");
    EXPECT_EQ(rejected.at("run"), "00ab");
    EXPECT_TRUE(rejected.at("id").is_null());
    EXPECT_TRUE(rejected.at("rtu").is_null());
    EXPECT_EQ(json::parse(RejectedPayload("00ab", "", 4, "x")).at("rtu"), 4);
    const json status = json::parse(StatusPayload(json::parse(R"({"channels":[]})"), "00ab"));
    EXPECT_EQ(status.at("online"), true);
    EXPECT_EQ(status.at("run"), "00ab");
    EXPECT_TRUE(status.at("channels").is_array());
    EXPECT_EQ(json::parse(OfflinePayload()), json::parse(R"({"online":false})"));
    EXPECT_EQ(json::parse(LostPayload(5)).at("count"), 5);
}

TEST(BrokerPayloads, AnOutcomeGetsTheRunAndKeepsEverythingElse) {
    using json = nlohmann::json;
    const std::string outcome = R"({"event":"outcome","id":4,"ref":null,"outcome":"answered"})";
    json expected = json::parse(outcome);
    expected["run"] = "77";
    EXPECT_EQ(json::parse(WithRun(outcome, "77")), expected);
    EXPECT_EQ(WithRun("not json", "77"), "not json");
    EXPECT_EQ(WithRun("[1]", "77"), "[1]");
}

// The run is added to an event's line as text; the bytes are those the object would have with
// "run" set on it and dumped again, texts outside ASCII and escapes included.
TEST(BrokerPayloads, TheRunIsAddedWithoutChangingAByteOfTheEvent) {
    using json = nlohmann::ordered_json;
    const auto reparsed = [](const std::string& event, const std::string& run) {
        json j = json::parse(event);
        j["run"] = run;
        return j.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    const std::string lines[] = {
        MakePortEvent("\xE6\xB3\xB5 \"pump\"", 2, "COM3", "lost", "a\tb\x01")->json,
        MakeFrameEvent("direct", 7, reinterpret_cast<const std::uint8_t*>("\x01\x02"), 2, 3)->json,
        R"({"event":"outcome","id":1,"ref":"r\\u00e9","rtu":7})",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(WithRun(line, "0123456789abcdef"), reparsed(line, "0123456789abcdef")) << line;
    }
    EXPECT_EQ(WithRun("{}", "77"), R"({"run":"77"})");
}

struct RouteCase {
    const char* what;
    EventPtr event;
    const char* topic;  // "" for none
    int qos;
    int command;
    std::uint64_t lost;
    bool statusChanged;
};

// Which event goes where, at which QoS, for [mqtt] qos 0 and 2: what is about a command goes
// at 1 at least; nothing from the bus is retained; dial and log events stay in the runner.
TEST(BrokerRoutes, EachEventHasItsTopicItsQosAndNoRetain) {
    const std::uint8_t payload[] = {0x4F, 0x4B};
    LedgerEntry settled;
    settled.id = 12;
    settled.rtu = 7;
    settled.outcome = CommandOutcome::Answered;
    const EventPtr outcome = MakeOutcomeEvent(settled);
    for (int qos : {0, 2}) {
        const BrokerRoutes routes(BrokerTopics("qvr/s"), "00ab", qos);
        const RouteCase cases[] = {
            {"outcome", outcome, "qvr/s/outcome", std::max(qos, 1), 12, 0, false},
            {"frame", MakeFrameEvent("c", 7, payload, 2), "qvr/s/rtu/7/frame", qos, 0, 0, false},
            {"port", MakePortEvent("c", 3, "COM3", "lost", "gone"), "qvr/s/port/3", qos, 0, 0,
             true},
            {"dial", MakeDialResultEvent("c", 3, "BUSY"), "", 0, 0, 0, false},
            {"log", MakeLogEvent("c", "c", 0, "x"), "", 0, 0, 0, false},
            {"lost", MakeLostEvent(40), "", 0, 0, 40, false},
        };
        for (const RouteCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at qos " + std::to_string(qos));
            const EventRoute r = routes.Event(*c.event);
            EXPECT_EQ(r.lost, c.lost);
            EXPECT_EQ(r.statusChanged, c.statusChanged);
            ASSERT_EQ(r.message.has_value(), *c.topic != '\0');
            if (!r.message) {
                continue;
            }
            EXPECT_EQ(r.message->topic, c.topic);
            EXPECT_EQ(r.message->qos, c.qos);
            EXPECT_FALSE(r.message->retain);
            EXPECT_EQ(r.message->command, c.command);
            // Events go as the bus made them; only an outcome gets the run.
            EXPECT_EQ(r.message->payload, c.event->kind == EventKind::Outcome
                                              ? WithRun(c.event->json, "00ab")
                                              : c.event->json);
        }
    }
}

// The bridge's own messages: the status is the one retained; the will follows [mqtt] qos, the
// offline status at a stop goes at 1; answers to a cmd and the lost count at 1 at least.
TEST(BrokerRoutes, TheBridgesOwnMessagesAndTheOneRetained) {
    const BrokerRoutes routes(BrokerTopics("p"), "00ab", 0);
    struct Case {
        BrokerMessage m;
        const char* topic;
        int qos;
        bool retain;
    };
    const Case cases[] = {
        {routes.Status(nlohmann::ordered_json::object()), "p/status", 0, true},
        {routes.Will(), "p/status", 0, true},
        {routes.Offline(), "p/status", 1, true},
        {routes.Lost(3), "p/lost", 1, false},
        {routes.Accepted(5, "r1", 7, false), "p/accepted", 1, false},
        {routes.Rejected("r2", 7, "no"), "p/outcome", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m.payload);
        EXPECT_EQ(c.m.topic, c.topic);
        EXPECT_EQ(c.m.qos, c.qos);
        EXPECT_EQ(c.m.retain, c.retain);
        EXPECT_EQ(c.m.command, 0) << "only an outcome is marked delivered";
    }
    EXPECT_EQ(cases[1].m.payload, OfflinePayload());
    EXPECT_EQ(cases[2].m.payload, OfflinePayload());
    EXPECT_EQ(nlohmann::json::parse(cases[4].m.payload).at("run"), "00ab");
    EXPECT_EQ(nlohmann::json::parse(cases[5].m.payload).at("reason"), "no");
    EXPECT_EQ(BrokerRoutes(BrokerTopics("p"), "00ab", 2).Lost(3).qos, 2);
}

TEST(BrokerPayloads, EachRunHasANameOfItsOwn) {
    const std::string a = NewRunId();
    const std::string b = NewRunId();
    EXPECT_NE(a, b);
    for (const std::string& run : {a, b}) {
        ASSERT_EQ(run.size(), 16u) << run;
        for (char c : run) {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                << run;
        }
    }
}

struct Utf8Case {
    const char* what;
    std::string text;
    std::size_t badAt;  // npos: well-formed
};

class Utf8Check : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Check, FindsTheFirstByteOutsideAWellFormedCharacter) {
    EXPECT_EQ(InvalidUtf8At(GetParam().text), GetParam().badAt);
}

constexpr std::size_t kWellFormed = std::string::npos;

INSTANTIATE_TEST_SUITE_P(
    Runner, Utf8Check,
    ::testing::Values(
        Utf8Case{"ascii", "{\"a\":1}", kWellFormed}, Utf8Case{"empty", "", kWellFormed},
        Utf8Case{"two three and four bytes", "\xC3\xA9\xE7\xAB\x99\xF0\x9F\x98\x80", kWellFormed},
        Utf8Case{"highest code point", "\xF4\x8F\xBF\xBF", kWellFormed},
        Utf8Case{"gbk bytes", "ab\xB5\xE3", 2}, Utf8Case{"lone continuation", "a\x80", 1},
        Utf8Case{"overlong two bytes", "\xC0\xAF", 0},
        Utf8Case{"overlong three bytes", "x\xE0\x80\xAF", 1},
        Utf8Case{"surrogate", "\xED\xA0\x80", 0},
        Utf8Case{"past the last code point", "\xF4\x90\x80\x80", 0},
        Utf8Case{"cut short at the end", "ab\xE7\xAB", 2},
        Utf8Case{"lead byte F5", "\xF5\x80\x80\x80", 0}),
    [](const auto& info) { return CaseName(info); });

struct ReadingCase {
    const char* what;
    std::string payload;
    bool retained;
    bool ok;
    std::string ref;
    int rtu;
    std::string error;  // beginning of it
};

class BrokerCmdReadingTable : public ::testing::TestWithParam<ReadingCase> {};

// A refusal names the ref and the RTU whenever the payload lets them be read, so that the
// sender can tell which of its cmds it answers.
TEST_P(BrokerCmdReadingTable, ARefusalCarriesTheRefAndTheRtuWhenTheyCanBeRead) {
    const ReadingCase& c = GetParam();
    const BrokerCmdReading r = ReadBrokerCmd(c.payload, c.retained);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.ref, c.ref);
    EXPECT_EQ(r.rtu, c.rtu);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
}

std::string LongCmd(std::size_t bytes) {
    const std::string head = R"({"rtu":6,"ref":"big","desc":")";
    return head + std::string(bytes - head.size() - 2, 'd') + "\"}";
}

INSTANTIATE_TEST_SUITE_P(
    Runner, BrokerCmdReadingTable,
    ::testing::Values(
        ReadingCase{"taken", R"({"rtu":7,"param":3,"ref":"a-1"})", false, true, "a-1", 7, ""},
        ReadingCase{"retained", R"({"rtu":7,"ref":"kept"})", true, false, "kept", 7,
                    "a retained cmd is not taken"},
        ReadingCase{"longest taken", LongCmd(kMaxCmdBytes), false, true, "big", 6, ""},
        ReadingCase{"too long", LongCmd(kMaxCmdBytes + 1), false, false, "big", 6,
                    "message too long: 65537 bytes, at most 65536"},
        ReadingCase{"ref with a level", R"({"rtu":2,"ref":"a/b"})", false, false, "a/b", 2,
                    "ref: may hold only"},
        ReadingCase{"ref too long",
                    R"({"rtu":2,"ref":")" + std::string(kMaxRefBytes + 1, 'r') + "\"}", false,
                    false, "", 2, "ref: is 129 bytes long"},
        ReadingCase{"ref a number", R"({"rtu":2,"ref":5})", false, false, "", 2,
                    "ref: expected a string"},
        ReadingCase{"rtu a string", R"({"rtu":"seven","ref":"r2"})", false, false, "r2", 0,
                    "rtu: expected an integer"},
        ReadingCase{"rtu past int", R"({"rtu":4294967296,"ref":"r4"})", false, false, "r4", 0,
                    "rtu: "},
        ReadingCase{"unknown key", R"({"rtu":3,"ref":"r3","colour":1})", false, false, "r3", 3,
                    "colour: unknown key"},
        ReadingCase{"invalid utf-8 in a text", "{\"rtu\":5,\"ref\":\"u8\",\"desc\":\"\xB5\xE3\"}",
                    false, false, "u8", 5, "not UTF-8: byte 28 "},
        ReadingCase{"invalid utf-8 in the ref", "{\"rtu\":5,\"ref\":\"a\xFF\"}", false, false,
                    "a\xEF\xBF\xBD", 5, "not UTF-8: byte 17 "},
        ReadingCase{"not json", "rtu=7", false, false, "", 0, "not JSON"},
        ReadingCase{"empty", "", false, false, "", 0, "not JSON"},
        ReadingCase{"array", R"([{"rtu":7,"ref":"x"}])", false, false, "", 0, "not JSON"}),
    [](const auto& info) { return CaseName(info); });

#ifdef QVR_BROKER_ON_MOSQUITTO
// The bridge's wait ends on a raise of its wake, given before the wait or during it, from
// another thread; the wait takes the raise, so the next one waits its time again.
TEST(BridgeWait, ARaiseEndsTheWaitOnceAndIsTaken) {
    using Clock = std::chrono::steady_clock;
    constexpr int kLongMs = 20000;
    WakeSignal wake;
    ASSERT_TRUE(MakeBridgeWake(wake).ok());
    wake.Raise();
    wake.Raise();  // raises collapse into one
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(WaitForBridge(wake, -1, false, kLongMs)) << "no socket to service";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLongMs)) << "raised before";
    start = Clock::now();
    WaitForBridge(wake, -1, false, 50);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40)) << "the raise was taken";
    std::thread raiser([&wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake.Raise();
    });
    start = Clock::now();
    WaitForBridge(wake, -1, false, kLongMs);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLongMs)) << "raised during";
    raiser.join();
}

// The wait on a client's socket, as libmosquitto leaves it between two services.
class BridgeSocketWait : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;
    static constexpr int kLongMs = 20000;

    void SetUp() override { ASSERT_TRUE(MakeBridgeWake(wake).ok()); }

    // Whether the wait said the socket needs service, and whether it said so before its time.
    struct Ended {
        bool service;
        bool early;
    };
    Ended Wait(bool wantWrite, int timeoutMs = kLongMs) {
        const Clock::time_point start = Clock::now();
        const bool service = WaitForBridge(wake, sockets.Near(), wantWrite, timeoutMs);
        return {service, Clock::now() - start < std::chrono::milliseconds(timeoutMs)};
    }
    // A wait of 50 ms that nothing ends: it lasts its time and needs no service.
    void ExpectQuiet(bool wantWrite, const char* what) {
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(WaitForBridge(wake, sockets.Near(), wantWrite, 50)) << what;
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40)) << what;
    }

    WakeSignal wake;
    LoopbackSockets sockets;
};

// Bytes that came before the wait end it, and so do those a read left behind: a wait after
// libmosquitto's read never sleeps on data it did not take.
TEST_F(BridgeSocketWait, BytesThereOrLeftByARead) {
    ASSERT_TRUE(sockets.Connected());
    ExpectQuiet(false, "nothing came");
    ASSERT_TRUE(sockets.SendFar("abcdef"));
    Ended e = Wait(false);
    EXPECT_TRUE(e.service && e.early) << "bytes there before the wait";
    ASSERT_EQ(sockets.ReadNear(2), 2u);
    e = Wait(false);
    EXPECT_TRUE(e.service && e.early) << "four bytes left by the read";
    e = Wait(false);
    EXPECT_TRUE(e.service && e.early) << "still there: a second wait without a read";
    ASSERT_EQ(sockets.ReadNear(64), 4u);
    ExpectQuiet(false, "all read");
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sockets.SendFar("g");
    });
    e = Wait(false);
    peer.join();
    EXPECT_TRUE(e.service && e.early) << "a byte that came during the wait";
}

// A wait that wants to write ends at once while there is room, wait after wait; one that does
// not want to is not ended by the room, nor by the connection being made long ago.
TEST_F(BridgeSocketWait, RoomToWriteOnlyWhenWriting) {
    ASSERT_TRUE(sockets.Connected());
    for (int round = 0; round < 3; ++round) {
        const Ended e = Wait(true);
        EXPECT_TRUE(e.service && e.early) << "room to write, round " << round;
    }
    ExpectQuiet(false, "room, but nothing to write");
}

// A peer that closed ends the wait, and every wait after it until libmosquitto reads the end.
TEST_F(BridgeSocketWait, APeerThatClosed) {
    ASSERT_TRUE(sockets.Connected());
    sockets.CloseFar();
    for (int round = 0; round < 2; ++round) {
        const Ended e = Wait(false);
        EXPECT_TRUE(e.service && e.early) << "closed, round " << round;
    }
}

// A connect under way ends the wait when it is made (libmosquitto then writes its CONNECT),
// and one that is refused ends it too, so that the attempt is given up then, not at its
// time-out.
TEST_F(BridgeSocketWait, AConnectMadeOrRefused) {
    ASSERT_TRUE(sockets.StartConnect());
    Ended e = Wait(true);
    EXPECT_TRUE(e.service && e.early) << "made";
    ASSERT_TRUE(sockets.StartConnect(true));
    e = Wait(true);
    EXPECT_TRUE(e.service && e.early) << "refused";
}

// The wake ends a wait on a socket as well; the raise is taken, the socket is not reported.
TEST_F(BridgeSocketWait, TheWakeBesideTheSocket) {
    ASSERT_TRUE(sockets.Connected());
    wake.Raise();
    const Ended e = Wait(false);
    EXPECT_FALSE(e.service) << "nothing on the socket";
    EXPECT_TRUE(e.early) << "the raise ended it";
    ExpectQuiet(false, "the raise was taken");
}

TEST(MosquittoReason, NamesAHungBrokerAndAFailedCertificateCheck) {
    const std::string hung = MosquittoReason(MOSQ_ERR_KEEPALIVE, 0, "");
    EXPECT_NE(hung.find("keep-alive time-out"), std::string::npos) << hung;
    const std::string tls = MosquittoReason(MOSQ_ERR_TLS, 0, "/etc/qvr/ca.crt");
    EXPECT_NE(tls.find("ca_file /etc/qvr/ca.crt"), std::string::npos) << tls;
    const std::string system = MosquittoReason(MOSQ_ERR_TLS, 0, "");
    EXPECT_NE(system.find("the system's certificate authorities"), std::string::npos) << system;
    EXPECT_EQ(MosquittoReason(MOSQ_ERR_ERRNO, ECONNREFUSED, ""), std::strerror(ECONNREFUSED));
    EXPECT_EQ(MosquittoReason(MOSQ_ERR_CONN_LOST, 0, ""), "the broker closed the connection");
    for (int rc : {MOSQ_ERR_KEEPALIVE, MOSQ_ERR_TLS, MOSQ_ERR_PROTOCOL, MOSQ_ERR_NOMEM}) {
        EXPECT_EQ(MosquittoReason(rc, 0, "").find("Unknown"), std::string::npos) << rc;
    }
}
#endif

}  // namespace
