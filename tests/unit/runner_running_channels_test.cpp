// The runner's running channels through a reload, with the plug-in's own channel objects on
// pseudo-terminals: which channels stop, run on or start, where the stopped ones' commands go,
// and the wake-ups and answer routes of the channel set that results.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "channels/AnswerRouter.h"
#include "channels/PortEventLog.h"
#include "channels/RunningChannels.h"
#include "channels/WakeSchedule.h"
#include "config/ConfigChange.h"
#include "config/HostStoreFiller.h"
#include "config/RunnerConfig.h"
#include "events/EventBus.h"
#include "host/ChannelInfo.h"
#include "host/ModemRelay.h"
#include "ledger/CommandLedger.h"
#include "ledger/LedgerRecovery.h"
#include "logs/DialEventTap.h"
#include "logs/LogWriter.h"
#include "plugin/GPRS_SERIALAcq.h"
#include "protocols/LinkProtocol.h"
#include "tests/support/FakeClock.h"
#include "tests/support/StoreReset.h"
#include "tests/unit/PseudoTerminal.h"

using namespace qvr::runner;

namespace {

constexpr int kRtuA = 7;  // served by channel a at the start
constexpr int kRtuB = 8;  // served by channel b at the start
// When each RTU's command enters its channel: far enough ahead that none enters during a test.
constexpr int kDueA = 100;
constexpr int kDueB = 200;
constexpr char kNoObjectType[] = "NO_OBJECT";

CQVRAcqThread* MakeNoChannel(HostWindow*) {
    return nullptr;
}

PortConfig Port(int number, const std::string& device) {
    PortConfig p;
    p.number = number;
    p.device = device;
    return p;
}

ChannelConfig Channel(const char* name, int port, const char* type = "GPRS_SERIAL") {
    ChannelConfig c;
    c.name = name;
    c.type = type;
    c.port = port;
    c.param = "SLEEP:30";
    return c;
}

RtuConfig Rtu(int id, int port) {
    RtuConfig r;
    r.id = id;
    r.address = 0x0100 + id;
    r.callset = "GPRS_SERIAL(COM" + std::to_string(port) + ")";
    return r;
}

// What a reload does with the next configuration, and what it should leave.
struct ReloadCase {
    const char* name;
    // The running configuration edited into the next one; the terminals give the devices.
    std::function<void(RunnerConfig&, const std::vector<std::string>& devices)> edit;
    std::vector<Text> channelsAfter;  // by name, in the next configuration's order
    std::vector<bool> ranOn;          // per channel after: the same object as before
    int moved = 0;
    int cancelled = 0;
    // Per channel after, the due times of the commands it holds (seconds after the start).
    std::vector<std::vector<int>> dueAfter;
    // The change as the reload is told it; empty: CompareConfigs of the two files.
    std::function<ConfigChange(const RunnerConfig& running, const RunnerConfig& next)> change{};
};

void PrintTo(const ReloadCase& k, std::ostream* os) {
    *os << k.name;
}

// Channels a (port 1, RTU 7) and b (port 2, RTU 8), each holding one command of its RTU;
// port 3 and a fourth terminal are spare for the reloads.
class RunningChannelsTest : public ::testing::Test {
protected:
    RunningChannelsTest()
        : log(nullptr, ""),
          dialEvents(bus, log),
          relay(&dialEvents),
          portEvents(&bus),
          ledger(&bus),
          answers({}, bus),
          channels(config, ledger, log, dialEvents, relay, portEvents, answers, wakeups) {
        dialEvents.SetRelay(&relay);
        QVRLibInit();
        CChannelInfo::Register(kNoObjectType, 1, "", "",
                               reinterpret_cast<HostProc>(&MakeNoChannel));
        qvr::protocols::RegisterLinkProtocol();
        for (const PseudoTerminal& t : terminals) {
            devices.push_back(t.slavePath());
        }
        config.file = "qvrhost.toml";
        config.ports = {Port(1, devices[0]), Port(2, devices[1]), Port(3, devices[2])};
        config.channels = {Channel("a", 1), Channel("b", 2)};
        config.rtus = {Rtu(kRtuA, 1), Rtu(kRtuB, 2)};
    }

    void Start() {
        FillHostStore(config);
        ASSERT_TRUE(channels.CreateAll());
        idA = Open(kRtuA, "a");
        idB = Open(kRtuB, "b");
        channels.Schedule({{0, idA, Command(kRtuA), start + TimeSpan(kDueA), 0},
                           {1, idB, Command(kRtuB), start + TimeSpan(kDueB), 0}});
        channels.StartAll();
    }

    static CommandConfig Command(int rtu) {
        CommandConfig c;
        c.rtu = rtu;
        c.param = rtu;
        return c;
    }
    int Open(int rtu, const char* channel) {
        return ledger.Open(Command(rtu), channel, "configuration");
    }

    std::vector<int> DueOf(std::size_t index) {
        std::vector<int> due;
        for (const DateTime& at : channels.Commands(index).ScheduledTimes()) {
            due.push_back(static_cast<int>((at - start).GetTotalSeconds()));
        }
        return due;
    }

    StoreReset reset;
    InstalledFakeClock clock;
    const DateTime start = clock.Now();
    PseudoTerminal terminals[4];
    std::vector<std::string> devices;
    RunnerConfig config;
    EventBus bus;
    LogWriter log;
    DialEventTap dialEvents;
    ModemRelay relay;
    PortEventLog portEvents;
    CommandLedger ledger;
    AnswerRouter answers;
    WakeSchedule wakeups;
    RunningChannels channels;
    int idA = 0;
    int idB = 0;
};

class RunningChannelsReload : public RunningChannelsTest,
                              public ::testing::WithParamInterface<ReloadCase> {};

const ReloadCase kReloadCases[] = {
    {"RemovedChannelsCommandGoesToTheNewChannelOfItsRtu",
     [](RunnerConfig& c, const std::vector<std::string>&) {
         c.channels = {Channel("b", 2), Channel("c", 3)};
         c.rtus = {Rtu(kRtuA, 3), Rtu(kRtuB, 2)};
     },
     {"b", "c"},
     {true, false},
     1,
     0,
     {{kDueB}, {kDueA}}},
    {"RestartedChannelTakesItsOwnCommandBack",
     [](RunnerConfig& c, const std::vector<std::string>& devices) {
         c.ports[0].device = devices[3];
     },
     {"a", "b"},
     {false, true},
     1,
     0,
     {{kDueA}, {kDueB}}},
    {"CommandOfARemovedRtuIsCancelled",
     [](RunnerConfig& c, const std::vector<std::string>&) {
         c.channels = {Channel("b", 2)};
         c.rtus = {Rtu(kRtuB, 2)};
     },
     {"b"},
     {true},
     0,
     1,
     {{kDueB}}},
    // A new channel between the two shifts b's place; one the plug-in makes no object for is
    // left out, so the places still follow the configuration's channels.
    {"NewChannelsShiftThePlacesAndOneWithoutObjectIsLeftOut",
     [](RunnerConfig& c, const std::vector<std::string>&) {
         c.channels = {Channel("a", 1), Channel("x", 4, kNoObjectType), Channel("c", 3),
                       Channel("b", 2)};
         c.ports.push_back(Port(4, "/nonexistent/qvr-port"));
     },
     {"a", "c", "b"},
     {true, false, true},
     0,
     0,
     {{kDueA}, {}, {kDueB}}},
    // Told that only a goes while its RTU is now b's, the reload still hands nothing to b,
    // whose thread runs on: the command is cancelled, not adopted into a running list.
    {"ChannelThatRunsOnTakesNoCommandOver",
     [](RunnerConfig& c, const std::vector<std::string>&) {
         c.channels = {Channel("b", 2)};
         c.rtus = {Rtu(kRtuA, 2), Rtu(kRtuB, 2)};
     },
     {"b"},
     {true},
     0,
     1,
     {{kDueB}},
     [](const RunnerConfig&, const RunnerConfig&) {
         ConfigChange change;
         change.removedChannels = {"a"};
         return change;
     }},
};

TEST_P(RunningChannelsReload, StopsRunsOnAndStartsAsTheChangeSays) {
    const ReloadCase& k = GetParam();
    for (const PseudoTerminal& t : terminals) {
        ASSERT_TRUE(t.ok());
    }
    Start();
    std::vector<const CQVRAcqThread*> before;
    for (std::size_t i = 0; i < channels.Count(); ++i) {
        before.push_back(&channels.Object(i));
    }
    const std::vector<Text> namesBefore = {"a", "b"};

    RunnerConfig next = config;
    k.edit(next, devices);
    const ConfigChange change = k.change ? k.change(config, next) : CompareConfigs(config, next);
    int told = 0;
    std::size_t countWhenTold = 0;
    const ChannelCommands::HandOverCount n = channels.Change(change, next, [&] {
        ++told;
        countWhenTold = channels.Count();
    });

    EXPECT_EQ(told, 1);
    EXPECT_EQ(countWhenTold, k.channelsAfter.size()) << "told before the set stood";
    EXPECT_EQ(n.moved, k.moved);
    EXPECT_EQ(n.cancelled, k.cancelled);
    EXPECT_EQ(n.interrupted, 0);
    ASSERT_EQ(channels.Count(), k.channelsAfter.size());
    ASSERT_EQ(config.channels.size(), k.channelsAfter.size());
    for (std::size_t i = 0; i < k.channelsAfter.size(); ++i) {
        SCOPED_TRACE("channel " + k.channelsAfter[i]);
        EXPECT_EQ(config.channels[i].name, k.channelsAfter[i]);
        EXPECT_EQ(channels.Status(i).name, k.channelsAfter[i]);
        bool sameObject = false;
        for (std::size_t j = 0; j < before.size(); ++j) {
            if (before[j] == &channels.Object(i)) {
                sameObject = true;
                EXPECT_EQ(namesBefore[j], k.channelsAfter[i]);
            }
        }
        EXPECT_EQ(sameObject, k.ranOn[i]);
        EXPECT_EQ(DueOf(i), k.dueAfter[i]);
    }
    EXPECT_EQ(ledger.Get(idA).outcome,
              k.cancelled > 0 ? CommandOutcome::Cancelled : CommandOutcome::Open);
    EXPECT_EQ(ledger.Get(idB).outcome, CommandOutcome::Open);

    // The main loop wakes each channel, at its place after the change, for each command.
    EXPECT_TRUE(wakeups.TakeDue(start + TimeSpan(kDueA - 1)).empty());
    for (int due : {kDueA, kDueB}) {
        std::vector<int> expected;
        for (std::size_t i = 0; i < k.dueAfter.size(); ++i) {
            for (int d : k.dueAfter[i]) {
                if (d == due) {
                    expected.push_back(static_cast<int>(i));
                }
            }
        }
        EXPECT_EQ(wakeups.TakeDue(start + TimeSpan(due)), expected) << "at +" << due;
    }

    // Every channel of the new set is routed: its frames are counted on its own status.
    for (std::size_t i = 0; i < channels.Count(); ++i) {
        answers.FrameReceived(channels.Object(i));
        EXPECT_EQ(channels.Status(i).framesIn.load(), 1u) << k.channelsAfter[i];
    }
    for (std::size_t i = 0; i < channels.Count(); ++i) {
        EXPECT_TRUE(channels.Status(i).threadRunning.load()) << k.channelsAfter[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunningChannelsReload, ::testing::ValuesIn(kReloadCases),
                         [](const ::testing::TestParamInfo<ReloadCase>& info) {
                             return std::string(info.param.name);
                         });

// At the stop every channel's thread has ended, and what is left in them settles once.
TEST_F(RunningChannelsTest, StopEndsEveryThreadAndSettlesWhatIsLeft) {
    for (const PseudoTerminal& t : terminals) {
        ASSERT_TRUE(t.ok());
    }
    Start();
    channels.StopAll();
    for (std::size_t i = 0; i < channels.Count(); ++i) {
        EXPECT_FALSE(channels.Status(i).threadRunning.load());
    }
    EXPECT_EQ(ledger.Get(idA).outcome, CommandOutcome::StillPending);
    EXPECT_EQ(ledger.Get(idB).outcome, CommandOutcome::StillPending);
    channels.StopAll();
    channels.DeleteAll();
    EXPECT_EQ(channels.Count(), 0u);
}

}  // namespace
