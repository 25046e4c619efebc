// The control socket in the runner's process: where it is made and how, and the server over
// a real socket in front of a real channel's pending list (the channel does not run: what
// the server puts in its list stays there to be looked at).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ChannelCare.h"
#include "ControlClient.h"
#include "ControlServer.h"
#include "ControlSocket.h"
#include "EventBus.h"
#include "HostControl.h"
#include "RunnerConfig.h"
#include "host/AcqThread.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;
using json = nlohmann::json;
using qvr::ctl::ControlClient;

namespace {

constexpr int kRtu = 7;
constexpr int kAnswerMs = 5000;

std::string TempDir() {
    char templ[] = "/tmp/qvr-control-test-XXXXXX";
    const char* dir = mkdtemp(templ);
    return dir ? dir : "";
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(ControlPath, TheFirstThatIsSetWins) {
    struct Case {
        std::string commandLine, config;
        const char* runtimeDirectory;
        const char* xdg;
        std::string expected;
    };
    const Case cases[] = {
        {"/a.sock", "/b.sock", "/run/qvrhost", "/run/user/1000", "/a.sock"},
        {"", "/b.sock", "/run/qvrhost", "/run/user/1000", "/b.sock"},
        {"", "", "/run/qvrhost", "/run/user/1000", "/run/qvrhost/control.sock"},
        {"", "", "/run/qvrhost:/run/other", nullptr, "/run/qvrhost/control.sock"},
        {"", "", "", "/run/user/1000", "/run/user/1000/qvrhost.sock"},
        {"", "", nullptr, "/run/user/1000", "/run/user/1000/qvrhost.sock"},
        {"", "", nullptr, "", ""},
        {"", "", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseControlPath(c.commandLine, c.config, c.runtimeDirectory, c.xdg), c.expected)
            << c.commandLine << "|" << c.config << "|"
            << (c.runtimeDirectory ? c.runtimeDirectory : "-");
    }
}

TEST(ControlGroup, ANameOrANumber) {
    long gid = 12345;
    EXPECT_TRUE(LookUpGroup("0", gid));
    EXPECT_EQ(gid, 0);
    EXPECT_TRUE(LookUpGroup("root", gid));
    EXPECT_EQ(gid, 0);
    EXPECT_FALSE(LookUpGroup("no-such-group-here", gid));
    EXPECT_FALSE(LookUpGroup("", gid));
}

class Listener : public ::testing::Test {
protected:
    Listener() : dir(TempDir()), path(dir + "/control.sock") {}
    ~Listener() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::string path;
};

TEST_F(Listener, TheSocketIsMode0660WhateverTheUmaskAndGoesAwayAtClose) {
    const mode_t before = umask(0);
    ControlListener l;
    std::string error;
    const bool opened = l.Open(path, -1, error);
    umask(before);
    ASSERT_TRUE(opened) << error;
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    EXPECT_EQ(ModeOf(path) & 07777, 0660u);
    l.Close();
    EXPECT_EQ(ModeOf(path), 0u) << "removed at close";
}

TEST_F(Listener, AStaleSocketIsReplacedAndALiveOneIsNot) {
    {
        // A socket file whose runner is gone: bound, never listening, closed.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    ControlListener first;
    std::string error;
    ASSERT_TRUE(first.Open(path, -1, error)) << error;

    ControlListener second;
    EXPECT_FALSE(second.Open(path, -1, error));
    EXPECT_EQ(error, path + ": another runner answers on this socket");
    EXPECT_TRUE(S_ISSOCK(ModeOf(path))) << "the live runner's socket stays";
}

TEST_F(Listener, WhatIsNotASocketIsLeftAloneAndAPathTooLongIsRefused) {
    std::ofstream(path) << "keep me";
    ControlListener l;
    std::string error;
    EXPECT_FALSE(l.Open(path, -1, error));
    EXPECT_EQ(error, path + ": exists and is not a socket; it is left alone");
    EXPECT_TRUE(S_ISREG(ModeOf(path)));

    const std::string longPath = "/tmp/" + std::string(200, 'x');
    EXPECT_FALSE(l.Open(longPath, -1, error));
    EXPECT_EQ(error, longPath + ": a socket path must be 1 to 107 bytes long");
}

TEST_F(Listener, ASocketThatTookThePathSinceIsNotRemoved) {
    ControlListener l;
    std::string error;
    ASSERT_TRUE(l.Open(path, -1, error)) << error;
    unlink(path.c_str());
    ControlListener other;
    ASSERT_TRUE(other.Open(path, -1, error)) << error;
    l.Close();
    EXPECT_TRUE(S_ISSOCK(ModeOf(path))) << "the other runner's socket stays";
}

class Server : public ::testing::Test {
protected:
    Server() : dir(TempDir()), path(dir + "/c.sock"), care(channel, ledger, status, 30) {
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
        channel.m_nPort = 1;
        channel.m_strType = "GPRS_SERIAL";
        care.ServeRtus({kRtu});
        control = std::make_unique<HostControl>(
            config, std::vector<ControlledChannel>{{&channel, &care, &status, 1, "/dev/ttyS0"}},
            ledger, nullptr, [](const Text& p) { return p == "LINK"; });
    }
    ~Server() override {
        if (server) {
            server->Stop();
        }
        care.Drain(DateTime::Now());
        rmdir(dir.c_str());
    }

    void Start(ControlLimits limits = {}) {
        server = std::make_unique<ControlServer>(*control, bus, limits);
        std::string error;
        ASSERT_TRUE(server->Start(path, -1, error)) << error;
    }
    void Connect(ControlClient& c) {
        std::string error;
        ASSERT_TRUE(c.Connect(path, error)) << error;
    }
    json Ask(ControlClient& c, const std::string& line) {
        EXPECT_TRUE(c.SendLine(line));
        std::string answer;
        EXPECT_EQ(c.ReadLine(answer, kAnswerMs), ControlClient::ReadResult::Line) << line;
        return json::parse(answer, nullptr, false);
    }

    StoreReset reset;
    std::string dir;
    std::string path;
    RunnerConfig config;
    EventBus bus;
    CQVRAcqThread channel;
    CommandLedger ledger{&bus};
    ChannelStatus status;
    ChannelCare care;
    std::unique_ptr<HostControl> control;
    std::unique_ptr<ControlServer> server;
};

TEST_F(Server, ASentCommandIsInThePendingListWhenTheAnswerComesAndNamesItsSender) {
    Start();
    ControlClient c;
    Connect(c);
    const json r = Ask(c, R"({"request":"send","rtu":7,"param":3,"phone":"77"})");
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const int id = r.at("id").get<int>();
    {
        std::lock_guard<CriticalSection> lock(channel.m_csCommand);
        ASSERT_EQ(channel.m_arrCommand.GetSize(), 1);
        EXPECT_EQ(channel.m_arrCommand[0]->m_nParam, 3);
        EXPECT_EQ(channel.m_arrCommand[0]->m_strPhoneNo, "77");
        EXPECT_EQ(channel.m_arrCommand[0]->m_nState, 0);
    }
    const std::string sender = "control socket (uid " + std::to_string(getuid()) + ", gid " +
                               std::to_string(getgid()) + ", pid " + std::to_string(getpid()) + ")";
    EXPECT_EQ(ledger.Get(id).source, sender);

    const json standing = Ask(c, R"({"request":"command","id":)" + std::to_string(id) + "}");
    EXPECT_EQ(standing.value("state", ""), "pending");
    EXPECT_EQ(standing.value("source", ""), sender);
    const json st = Ask(c, R"({"request":"status"})");
    ASSERT_TRUE(st.value("ok", false)) << st.dump();
    EXPECT_EQ(st.at("channels").at(0).value("name", ""), "direct");
    EXPECT_EQ(st.at("channels").at(0).value("port_state", ""), "closed");
    EXPECT_EQ(st.at("channels").at(0).value("rejected_no_head", -1), 0);
    EXPECT_EQ(st.at("rtus").at(0).value("id", 0), kRtu);
    EXPECT_EQ(st.at("pending").at(0).value("id", 0), id);

    const json cancelled = Ask(c, R"({"request":"cancel","id":)" + std::to_string(id) + "}");
    EXPECT_EQ(cancelled.value("outcome", ""), "cancelled") << cancelled.dump();
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0);
}

// A broker's QoS 1 may hand the same cmd over twice, even at once: its ref lets one command
// into the pending list, and every delivery is answered with that command's id.
TEST_F(Server, ARefSubmittedTwiceAtOnceEntersThePendingListOnce) {
    CommandConfig cmd;
    cmd.rtu = kRtu;
    cmd.param = 9;
    std::vector<SubmitResult> results(8);
    std::vector<std::thread> threads;
    for (SubmitResult& r : results) {
        threads.emplace_back([&] { r = control->Submit(cmd, "broker mqtt://hub", "job-7"); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    int fresh = 0;
    for (const SubmitResult& r : results) {
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.id, results[0].id);
        fresh += r.repeated ? 0 : 1;
    }
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(ledger.Get(results[0].id).ref, "job-7");
    // Another ref, or none, is another command.
    EXPECT_NE(control->Submit(cmd, "broker mqtt://hub", "job-8").id, results[0].id);
    const SubmitResult plain = control->Submit(cmd, "broker mqtt://hub");
    EXPECT_FALSE(plain.repeated);
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 3);
}

TEST_F(Server, EveryBadLineGetsAnErrorLineAndTheConnectionGoesOn) {
    Start();
    ControlClient c;
    Connect(c);
    struct Case {
        std::string line;
        std::string error;
    };
    const Case cases[] = {
        {"this is not json", "not JSON: expected one object per line"},
        {R"({"request":"launch"})",
         "request: unknown request \"launch\" (expected send, command, cancel, status or watch)"},
        {R"({"request":"send","rtu":7,"param":"x"})", "param: expected an integer"},
        {R"({"request":"send","rtu":99})", "rtu: no [[rtu]] with id 99"},
        {R"({"request":"send","rtu":7,"protocol":"MODBUS"})",
         "protocol: unknown protocol \"MODBUS\""},
        {R"({"request":"command","id":5})", "id: no command with id 5"},
        {R"({"request":"cancel","id":5})", "id: no command with id 5"},
        {std::string("{\"request\":\"status\"\0}", 20), "not JSON: expected one object per line"},
    };
    for (const Case& k : cases) {
        const json r = Ask(c, k.line);
        EXPECT_FALSE(r.value("ok", true)) << k.line;
        EXPECT_EQ(r.value("error", ""), k.error) << k.line;
    }
    EXPECT_TRUE(Ask(c, R"({"request":"status"})").value("ok", false)) << "still served";
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0) << "nothing bad was taken";
}

// A settled command that left memory (no ledger file behind it) is told apart from one that
// never was, for command and cancel alike.
TEST_F(Server, ACommandNoLongerKeptIsNotCalledUnknown) {
    Start();
    ledger.SetKeptInMemory(1);
    ControlClient c;
    Connect(c);
    const int first = Ask(c, R"({"request":"send","rtu":7})").value("id", 0);
    const int second = Ask(c, R"({"request":"send","rtu":7})").value("id", 0);
    ASSERT_NE(first, 0);
    for (const int id : {first, second}) {
        const std::string cancel = R"({"request":"cancel","id":)" + std::to_string(id) + "}";
        ASSERT_TRUE(Ask(c, cancel).value("ok", false));
    }
    const std::string gone = "id: command " + std::to_string(first) +
                             " was settled and is no longer kept (only the newest settled "
                             "commands are kept in memory; a ledger file keeps them for keep_days)";
    const std::string unknown = "id: no command with id " + std::to_string(second + 1);
    const struct {
        std::string request;
        int id;
        std::string error;
    } cases[] = {
        {"command", first, gone},
        {"cancel", first, gone},
        {"command", second + 1, unknown},
        {"cancel", second + 1, unknown},
    };
    for (const auto& k : cases) {
        const json r =
            Ask(c, R"({"request":")" + k.request + R"(","id":)" + std::to_string(k.id) + "}");
        EXPECT_FALSE(r.value("ok", true)) << k.request << " " << k.id;
        EXPECT_EQ(r.value("error", ""), k.error) << k.request << " " << k.id;
    }
    EXPECT_EQ(
        Ask(c, R"({"request":"command","id":)" + std::to_string(second) + "}").value("outcome", ""),
        "cancelled")
        << "the newest settled one is still kept";
}

TEST_F(Server, AStoppingRunnerTakesNoMoreCommandsAndStillAnswers) {
    Start();
    ControlClient c;
    Connect(c);
    const int id = Ask(c, R"({"request":"send","rtu":7})").value("id", 0);
    ASSERT_EQ(id, 1);
    control->StopAccepting();
    const json r = Ask(c, R"({"request":"send","rtu":7})");
    EXPECT_EQ(r.value("error", ""), "the runner is stopping; no more commands are taken");
    EXPECT_EQ(ledger.Entries().size(), 1u) << "the refused one has no entry";
    EXPECT_EQ(Ask(c, R"({"request":"command","id":1})").value("state", ""), "pending");
}

TEST_F(Server, ALineOverTheLimitIsRefusedAndTheConnectionClosed) {
    Start();
    ControlClient c;
    Connect(c);
    ASSERT_TRUE(c.SendLine(std::string(64 * 1024 + 1, 'x')));
    std::string line;
    ASSERT_EQ(c.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Line);
    EXPECT_EQ(json::parse(line).value("error", ""),
              "line longer than 65536 bytes; closing the connection");
    EXPECT_EQ(c.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Closed);

    // A line of exactly the limit is read and answered.
    ControlClient d;
    Connect(d);
    const std::string request = R"({"request":"status"})";
    const json r = Ask(d, request + std::string(64 * 1024 - request.size(), ' '));
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
}

TEST_F(Server, TheClientBeyondTheLimitIsToldSoAndTheOthersAreServed) {
    Start();
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<ControlClient>());
        Connect(*clients.back());
    }
    // Every one of them is in: each gets an answer.
    for (auto& c : clients) {
        ASSERT_TRUE(Ask(*c, R"({"request":"status"})").value("ok", false));
    }
    ControlClient extra;
    Connect(extra);
    std::string line;
    ASSERT_EQ(extra.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Line);
    EXPECT_EQ(json::parse(line).value("error", ""), "too many clients: at most 64 at once");
    EXPECT_EQ(extra.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Closed);

    clients.pop_back();  // one leaves: there is room again
    for (int tries = 0; tries < 100; ++tries) {
        ControlClient again;
        Connect(again);
        const json r = Ask(again, R"({"request":"status"})");
        if (r.value("ok", false)) {
            return;
        }
        usleep(10000);  // the server has not seen the one that left yet
    }
    ADD_FAILURE() << "no room after a client left";
}

TEST_F(Server, AWatcherThatDoesNotReadIsToldWhatItLostAndHoldsUpNoOne) {
    Start();
    ControlClient watcher;
    Connect(watcher);
    ASSERT_EQ(Ask(watcher, R"({"request":"watch","events":["log"]})").value("watching", json()),
              json::array({"log"}));
    constexpr int kEvents = 60000;
    for (int n = 0; n < kEvents; ++n) {
        bus.Publish(MakeLogEvent("direct", "direct", 0, "line " + std::to_string(n)));
    }
    // Others are still served while the watcher sits on its events.
    ControlClient other;
    Connect(other);
    EXPECT_TRUE(Ask(other, R"({"request":"status"})").value("ok", false));

    int got = 0;
    long long lost = 0;
    int lostLines = 0;
    int last = -1;
    bool inOrder = true;
    std::string line;
    while (got + lost < kEvents &&
           watcher.ReadLine(line, kAnswerMs) == ControlClient::ReadResult::Line) {
        const json e = json::parse(line);
        if (e.value("event", "") == "lost") {
            lost += e.at("count").get<long long>();
            ++lostLines;
            continue;
        }
        const int n = std::stoi(e.at("text").get<std::string>().substr(5));
        inOrder = inOrder && n > last;
        last = n;
        ++got;
    }
    EXPECT_EQ(got + lost, kEvents) << "every event is delivered or counted";
    EXPECT_GT(lost, 0);
    EXPECT_EQ(lostLines, 1) << "one count for one stretch of losses";
    EXPECT_GE(got, 10000) << "the queue's 10,000 at least";
    EXPECT_TRUE(inOrder);
}

TEST_F(Server, AWatcherThatReadsWhileEventsPourInGetsEachOrItsCountAndNeverStalls) {
    // With the least output allowed ahead, every batch of events goes out before the next is
    // taken: the queue is never empty when a batch has gone, so no notice of a new event comes.
    ControlLimits limits;
    limits.outputHighWater = 1;
    Start(limits);
    ControlClient watcher;
    Connect(watcher);
    ASSERT_TRUE(Ask(watcher, R"({"request":"watch","events":["log"]})").value("ok", false));
    constexpr int kEvents = 200000;
    std::thread publisher([this] {
        for (int n = 0; n < kEvents; ++n) {
            bus.Publish(MakeLogEvent("direct", "RTU 7", kRtu, "4F 4B " + std::to_string(n)));
        }
    });
    long long seen = 0;
    std::string line;
    while (seen < kEvents) {
        if (watcher.ReadLine(line, kAnswerMs) != ControlClient::ReadResult::Line) {
            break;
        }
        const json e = json::parse(line);
        seen += e.value("event", "") == "lost" ? e.at("count").get<long long>() : 1;
    }
    publisher.join();
    EXPECT_EQ(seen, kEvents) << "the watcher was left waiting with events in its queue";
}

}  // namespace
