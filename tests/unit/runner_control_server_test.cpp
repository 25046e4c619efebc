// The control socket in the runner's process: where it is made and how, and the server over
// a real socket in front of a real channel's pending list (the channel does not run: what
// the server puts in its list stays there to be looked at).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControlClient.h"
#include "channels/ChannelCommands.h"
#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "control/ControlListener.h"
#include "control/ControlPath.h"
#include "control/ControlServer.h"
#include "control/ControlSocket.h"
#include "core/ConsoleWriter.h"
#include "events/EventBus.h"
#include "host/AcqThread.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "tests/support/FakeClock.h"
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

gid_t GroupOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// In a set-group-ID directory a new file takes the directory's group; the socket's group is
// set, not inherited, so that group's members do not get in.
TEST_F(Listener, TheSocketHasTheRunnersGroupEvenInASetgidDirectory) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory another group";
    }
    const gid_t other = getegid() + 4242;
    ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(-1), other), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02770), 0);
    ControlListener l;
    std::string error;
    ASSERT_TRUE(l.Open(path, -1, error)) << error;
    EXPECT_EQ(GroupOf(path), getegid());
    EXPECT_EQ(ModeOf(path) & 07777, 0660u);
    l.Close();
    ASSERT_TRUE(l.Open(path, static_cast<long>(other) + 1, error)) << error;
    EXPECT_EQ(GroupOf(path), other + 1) << "the configured group";
    l.Close();
    // Nothing is left behind in the directory but what was there.
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (const dirent* e = readdir(d)) {
        entries += std::string(e->d_name) == "." || std::string(e->d_name) == ".." ? 0 : 1;
    }
    closedir(d);
    EXPECT_EQ(entries, 0);
}

TEST_F(Listener, ADirectoryWritableByOthersIsRefusedWithoutTheStickyBitAndWarnedAboutWithIt) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ControlListener l;
    std::string error;
    EXPECT_FALSE(l.Open(path, -1, error));
    EXPECT_TRUE(l.PlaceRefused());
    EXPECT_EQ(error, dir +
                         ": writable by every user and without the sticky bit, so anyone could "
                         "put another socket in the control socket's place; use a directory of "
                         "the runner's own");
    EXPECT_EQ(ModeOf(path), 0u) << "no socket made";

    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    ASSERT_TRUE(l.Open(path, -1, error)) << error;
    EXPECT_FALSE(l.PlaceRefused());
    EXPECT_EQ(l.Warning(), dir +
                               ": writable by every user (with the sticky bit); a directory of "
                               "the runner's own is safer for the control socket");
    l.Close();

    ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
    ASSERT_TRUE(l.Open(path, -1, error)) << error;
    EXPECT_EQ(l.Warning(), "");
}

// A directory path so long that a name inside it would not fit a socket address still gets
// its socket, made through the directory's descriptor.
TEST_F(Listener, ASocketPathNearTheLimitIsStillMadeInAPrivateDirectory) {
    std::string deep = dir;
    while (deep.size() < 90) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const std::string longPath = deep + "/" + std::string(107 - deep.size() - 1, 's');
    ASSERT_EQ(longPath.size(), 107u);
    ControlListener l;
    std::string error;
    ASSERT_TRUE(l.Open(longPath, -1, error)) << error;
    EXPECT_TRUE(S_ISSOCK(ModeOf(longPath)));
    ControlClient c;
    EXPECT_TRUE(c.Connect(longPath, error)) << error;
    l.Close();
    while (deep != dir) {
        rmdir(deep.c_str());
        deep = deep.substr(0, deep.rfind('/'));
    }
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
        control = std::make_unique<CommandService>(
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
    ChannelCommands care;
    std::unique_ptr<CommandService> control;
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
    std::vector<SubmitResult> results(8, Failure{"not submitted"});
    std::vector<std::thread> threads;
    for (SubmitResult& r : results) {
        threads.emplace_back([&] { r = control->Submit(cmd, "broker mqtt://hub", "job-7"); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    int fresh = 0;
    for (const SubmitResult& r : results) {
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->id, results[0]->id);
        fresh += r->repeated ? 0 : 1;
    }
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(ledger.Get(results[0]->id).ref, "job-7");
    // Another ref, or none, is another command.
    EXPECT_NE(control->Submit(cmd, "broker mqtt://hub", "job-8")->id, results[0]->id);
    const SubmitResult plain = control->Submit(cmd, "broker mqtt://hub");
    EXPECT_FALSE(plain->repeated);
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 3);
}

// A store whose Opened holds each new command until `together` of them are inside at once, or
// until it is let go: which submissions may be recorded at the same time shows.
class GatheringTransitions : public ILedgerTransitions {
public:
    explicit GatheringTransitions(int together) : m_together(together) {}
    bool Opened(const LedgerEntry&, const CommandConfig&, std::string&) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_change.notify_all();
        if (!m_change.wait_for(lock, std::chrono::seconds(5),
                               [&] { return m_letGo || m_arrived >= m_together; })) {
            ++m_alone;
        }
        return true;
    }
    void Queued(int, DateTime) override {}
    void Sent(int, DateTime, int) override {}
    void Failed(int, int) override {}
    bool Settled(const LedgerEntry&) override { return true; }

    void LetGo() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_letGo = true;
        m_change.notify_all();
    }
    bool WaitArrived(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_change.wait_for(lock, std::chrono::seconds(5), [&] { return m_arrived >= n; });
    }
    int Arrived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrived;
    }
    // How many waited in vain for the others.
    int Alone() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alone;
    }

private:
    const int m_together;
    std::mutex m_mutex;
    std::condition_variable m_change;
    int m_arrived = 0;
    int m_alone = 0;
    bool m_letGo = false;
};

// Submissions that arrive while one is being recorded are recorded beside it (a ledger file
// commits them together); each still enters the pending list once, under its own id.
TEST_F(Server, SubmissionsAreRecordedTogetherNotOneAfterAnother) {
    constexpr int kSubmitters = 4;
    GatheringTransitions store(kSubmitters);
    ledger.SetTransitions(&store);
    CommandConfig cmd;
    cmd.rtu = kRtu;
    std::vector<SubmitResult> results(kSubmitters, Failure{"not submitted"});
    std::vector<std::thread> threads;
    for (int i = 0; i < kSubmitters; ++i) {
        threads.emplace_back([&, i] {
            results[static_cast<std::size_t>(i)] =
                control->Submit(cmd, "control socket", i % 2 ? "job-" + std::to_string(i) : "");
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(store.Alone(), 0) << "a submission was recorded only after another one";
    std::set<int> ids;
    for (const SubmitResult& r : results) {
        EXPECT_TRUE(r.ok()) << r.error();
        ids.insert(r->id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSubmitters));
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), kSubmitters);
    ledger.SetTransitions(nullptr);
}

// A stop waits for the submission being recorded: it enters its channel before the channels
// stop, and nothing is taken after.
TEST_F(Server, AStopWaitsForTheSubmissionUnderWay) {
    GatheringTransitions store(2);
    ledger.SetTransitions(&store);
    CommandConfig cmd;
    cmd.rtu = kRtu;
    SubmitResult underWay = Failure{"not submitted"};
    std::thread submitter([&] { underWay = control->Submit(cmd, "control socket"); });
    ASSERT_TRUE(store.WaitArrived(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        control->StopAccepting();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped) << "the stop did not wait for the submission";
    store.LetGo();
    submitter.join();
    stopper.join();
    EXPECT_TRUE(underWay.ok()) << underWay.error();
    const SubmitResult late = control->Submit(cmd, "control socket");
    EXPECT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "the runner is stopping; no more commands are taken");
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 1);
    ledger.SetTransitions(nullptr);
}

// With a ledger file a send waits for the disk; the other clients are answered meanwhile, and
// the sender's own later requests wait for its answer, in order. The status shows the command
// only once it is kept.
TEST_F(Server, ASendWaitingForTheDiskHoldsUpOnlyItsOwnClient) {
    GatheringTransitions store(2);
    ledger.SetTransitions(&store);
    Start();
    ControlClient sender;
    ControlClient other;
    Connect(sender);
    Connect(other);
    ASSERT_TRUE(sender.SendLine(R"({"request":"send","rtu":7,"param":3})"
                                "\n"
                                R"({"request":"status"})"));
    ASSERT_TRUE(store.WaitArrived(1));
    ASSERT_TRUE(other.SendLine(R"({"request":"status"})"));
    std::string answer;
    ASSERT_EQ(other.ReadLine(answer, kAnswerMs), ControlClient::ReadResult::Line)
        << "the other client waited for the disk too";
    const json meanwhile = json::parse(answer, nullptr, false);
    ASSERT_TRUE(meanwhile.value("ok", false)) << answer;
    EXPECT_TRUE(meanwhile.at("pending").empty()) << "told before it was kept: " << meanwhile.dump();
    std::string line;
    EXPECT_EQ(sender.ReadLine(line, 100), ControlClient::ReadResult::Timeout)
        << "answered before it was kept: " << line;

    store.LetGo();
    ASSERT_EQ(sender.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Line);
    const json sent = json::parse(line, nullptr, false);
    ASSERT_TRUE(sent.value("ok", false)) << line;
    ASSERT_EQ(sender.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Line);
    const json after = json::parse(line, nullptr, false);
    ASSERT_EQ(after.at("pending").size(), 1u) << line;
    EXPECT_EQ(after.at("pending").at(0).value("id", 0), sent.value("id", -1));
    server->Stop();
    ledger.SetTransitions(nullptr);
}

// A client may send commands and go at once: with a ledger file each is still carried out, in
// order, after the one before it was kept.
TEST_F(Server, SendsOfAClientThatWentAreCarriedOutOneAfterAnother) {
    GatheringTransitions store(2);
    ledger.SetTransitions(&store);
    Start();
    {
        ControlClient c;
        Connect(c);
        ASSERT_TRUE(c.SendLine(R"({"request":"send","rtu":7,"param":1})"
                               "\n"
                               R"({"request":"send","rtu":7,"param":2})"));
        ASSERT_TRUE(store.WaitArrived(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(store.Arrived(), 1) << "the second send did not wait for the first";
    store.LetGo();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int entered = 0;
    while (entered < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<CriticalSection> lock(channel.m_csCommand);
        entered = channel.m_arrCommand.GetSize();
    }
    ASSERT_EQ(entered, 2);
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    EXPECT_EQ(channel.m_arrCommand[0]->m_nParam, 1);
    EXPECT_EQ(channel.m_arrCommand[1]->m_nParam, 2);
    server->Stop();
    ledger.SetTransitions(nullptr);
}

// A ref is remembered for 10 minutes of this run: within them a resubmission is the first
// command, after them it is a new one, also when no other ref came in between.
TEST_F(Server, ARefTakenMoreThanTenMinutesAgoInThisRunMakesANewCommand) {
    InstalledFakeClock clock;
    CommandConfig cmd;
    cmd.rtu = kRtu;
    const SubmitResult first = control->Submit(cmd, "control socket", "job-9");
    ASSERT_TRUE(first.ok()) << first.error();
    clock.Step(kRefWindowSecs - 1);
    const SubmitResult within = control->Submit(cmd, "control socket", "job-9");
    EXPECT_TRUE(within->repeated);
    EXPECT_EQ(within->id, first->id);
    clock.Step(2);
    const SubmitResult after = control->Submit(cmd, "control socket", "job-9");
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_FALSE(after->repeated);
    EXPECT_NE(after->id, first->id);
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 2);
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
        {R"({"request":"send","rtu":7,"protocol":")" + std::string(5000, 'P') + R"("})",
         "protocol: unknown protocol \"" + std::string(64, 'P') + "...\""},
        {R"({"request":"watch","events":[)" + std::string(20000, '[') + std::string(20000, ']') +
             "]}",
         "events: unknown event kind [...] (expected outcome, frame, port, dial or log)"},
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

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerMemoryFactor = 6;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr long kSanitizerMemoryFactor = 6;
#else
constexpr long kSanitizerMemoryFactor = 1;
#endif
#else
constexpr long kSanitizerMemoryFactor = 1;
#endif

long ResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

// Watchers that come and go, as `qvrctl watch` ended with Ctrl-C: each one is closed as soon
// as it has gone, so the loop is at rest again, no descriptor stays open and every place of
// the 64 is free.
TEST_F(Server, WatchersThatHaveGoneAreClosedAndTheLoopRests) {
    Start();
    {
        ControlClient warmUp;
        Connect(warmUp);
        ASSERT_TRUE(Ask(warmUp, R"({"request":"status"})").value("ok", false));
    }
    usleep(100000);
    const int descriptors = OpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        ControlClient w;
        Connect(w);
        ASSERT_TRUE(Ask(w, R"({"request":"watch"})").value("ok", false));
        bus.Publish(MakeLogEvent("direct", "direct", 0, "event " + std::to_string(i)));
    }
    usleep(200000);
    const std::uint64_t before = server->LoopRounds();
    usleep(300000);
    EXPECT_LE(server->LoopRounds() - before, 2u) << "the serving thread spins";
    EXPECT_EQ(OpenDescriptors(), descriptors);

    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<ControlClient>());
        Connect(*clients.back());
        ASSERT_TRUE(Ask(*clients.back(), R"({"request":"status"})").value("ok", false)) << i;
    }
}

// A client that never reads what it asked for: with 1,000 commands pending a status answer is
// a few hundred KB, and no more of its requests are answered while its answers wait, so eight
// such clients cost only their bound each.
TEST_F(Server, AClientThatDoesNotReadCostsAtMostItsBound) {
#ifdef QVR_UNDER_ASAN
    // AddressSanitizer keeps freed memory in its quarantine (256 MB by default), so the
    // resident size says nothing of what the server holds. The default and thread-sanitizer
    // builds run this test.
    GTEST_SKIP() << "resident size under AddressSanitizer counts its quarantine";
#endif
    Start();
    CommandConfig cmd;
    cmd.rtu = kRtu;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(control->Submit(cmd, "test").ok());
    }
    const std::string status = R"({"request":"status"})"
                               "\n";
    std::string burst;
    while (burst.size() + status.size() <= 16 * 1024) {
        burst += status;
    }
    const long before = ResidentKib();
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<ControlClient>());
        Connect(*clients.back());
        ASSERT_EQ(send(clients.back()->Descriptor(), burst.data(), burst.size(), 0),
                  static_cast<ssize_t>(burst.size()));
    }
    usleep(1000000);
    // About 6 MB here: each client its bound and one answer, and what building them took
    // (several times that under a sanitizer, whose shadow memory counts too).
    EXPECT_LT(ResidentKib() - before, kSanitizerMemoryFactor * 12 * 1024)
        << "KiB more after the unread answers";
}

// The requests that waited for a client's output to drain are all answered, in order, once
// it reads.
TEST_F(Server, RequestsHeldBackByTheBoundAreAnsweredInOrderAsOutputDrains) {
    ControlLimits limits;
    limits.outputHighWater = 1;
    Start(limits);
    ControlClient c;
    Connect(c);
    std::string burst;
    constexpr int kRequests = 300;
    for (int i = 1; i <= kRequests; ++i) {
        burst += R"({"request":"command","id":)" + std::to_string(i) + "}\n";
    }
    ASSERT_TRUE(c.SendLine(burst.substr(0, burst.size() - 1)));
    std::string line;
    for (int i = 1; i <= kRequests; ++i) {
        ASSERT_EQ(c.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Line) << i;
        EXPECT_EQ(json::parse(line).value("error", ""),
                  "id: no command with id " + std::to_string(i));
    }
}

// A last line without its newline is a request too when the client ends its side.
TEST_F(Server, ALastLineWithoutANewlineIsAnsweredAtTheEnd) {
    Start();
    ControlClient c;
    Connect(c);
    const std::string request = R"({"request":"status"})";
    ASSERT_EQ(send(c.Descriptor(), request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    shutdown(c.Descriptor(), SHUT_WR);
    std::string line;
    ASSERT_EQ(c.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Line);
    EXPECT_TRUE(json::parse(line).value("ok", false)) << line;
    EXPECT_EQ(c.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Closed);
}

// A client may send a command and go without reading: the command is still taken.
TEST_F(Server, ACommandSentJustBeforeTheClientWentIsTaken) {
    Start();
    {
        ControlClient c;
        Connect(c);
        ASSERT_TRUE(c.SendLine(R"({"request":"send","rtu":7,"param":5})"));
    }
    for (int tries = 0; tries < 200 && ledger.Entries().empty(); ++tries) {
        usleep(10000);
    }
    ASSERT_EQ(ledger.Entries().size(), 1u);
    std::lock_guard<CriticalSection> lock(channel.m_csCommand);
    ASSERT_EQ(channel.m_arrCommand.GetSize(), 1);
    EXPECT_EQ(channel.m_arrCommand[0]->m_nParam, 5);
}

TEST_F(Server, AnIdleConnectionIsClosedAndAWatcherIsNot) {
    ControlLimits limits;
    limits.idleTimeoutSecs = 1;
    Start(limits);
    ControlClient idle;
    Connect(idle);
    ControlClient asked;
    Connect(asked);
    ASSERT_TRUE(Ask(asked, R"({"request":"status"})").value("ok", false));
    ControlClient halfALine;
    Connect(halfALine);
    ASSERT_EQ(send(halfALine.Descriptor(), "{\"req", 5, 0), 5);
    ControlClient watcher;
    Connect(watcher);
    ASSERT_TRUE(Ask(watcher, R"({"request":"watch","events":["log"]})").value("ok", false));

    for (ControlClient* c : {&idle, &asked, &halfALine}) {
        std::string line;
        ASSERT_EQ(c->ReadLine(line, kAnswerMs), ControlClient::ReadResult::Line);
        EXPECT_EQ(json::parse(line).value("error", ""), "idle for 1 s; closing the connection");
        EXPECT_EQ(c->ReadLine(line, kAnswerMs), ControlClient::ReadResult::Closed);
    }
    bus.Publish(MakeLogEvent("direct", "direct", 0, "still here"));
    std::string line;
    ASSERT_EQ(watcher.ReadLine(line, kAnswerMs), ControlClient::ReadResult::Line);
    EXPECT_EQ(json::parse(line).value("text", ""), "still here");
}

// With the descriptor table full a waiting client cannot be taken; the listener stays
// readable, and the loop must not spin on it. Once there is room the client is served.
TEST_F(Server, AFullDescriptorTablePausesAcceptingWithoutSpinning) {
#ifdef QVR_UNDER_UBSAN
    // The undefined-behaviour sanitizer reads an object's type through a pipe the first time
    // it meets the type; with every descriptor taken, that read fails and it reports a fault
    // of its own. The default and thread-sanitizer builds run this test.
    GTEST_SKIP() << "the undefined-behaviour sanitizer needs free descriptors of its own";
#endif
    ControlLimits limits;
    limits.acceptPauseMs = 100;
    Start(limits);
    testing::internal::CaptureStderr();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int d = dup(fd); d >= 0; d = dup(fd)) {
        filler.push_back(d);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    usleep(200000);
    const std::uint64_t before = server->LoopRounds();
    usleep(500000);
    const std::uint64_t rounds = server->LoopRounds() - before;
    for (int d : filler) {
        close(d);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LE(rounds, 12u) << "the loop spins on a listener it cannot take from";

    const std::string request = R"({"request":"status"})"
                                "\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    ASSERT_GT(recv(fd, buf, sizeof buf - 1, 0), 0) << "served once there is room";
    EXPECT_EQ(std::string(buf).rfind(R"({"ok":true)", 0), 0u) << buf;
    close(fd);
    // The control thread's messages are queued for stderr: all of them out before reading.
    StderrWriter().Flush();
    const std::string told = testing::internal::GetCapturedStderr();
    const auto count = [&told](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = told.find(what); at != std::string::npos;
             at = told.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("control socket: cannot take a new client (Too many open files); trying "
                    "again every 100 ms"),
              1u)
        << told;
    EXPECT_EQ(count("control socket: taking new clients again"), 1u) << told;
}

}  // namespace
