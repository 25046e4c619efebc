// What one send pass does, in order, on the port, the log, the relay, the failed-command sink
// and the command lock: one journal of all of them, so that an order the channel must keep
// (the log line before the write, the lock over the whole list) shows in every case.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/CaseName.h"
#include "tests/unit/SendChannelFixture.h"

namespace {

// "开始拨号..."
const Text kDialStarted = "\xBF\xAA\xCA\xBC\xB2\xA6\xBA\xC5\x2E\x2E\x2E";
// "拨号端口不存在"
const Text kNoSuchDialPort = "\xB2\xA6\xBA\xC5\xB6\xCB\xBF\xDA\xB2\xBB\xB4\xE6\xD4\xDA";
// "...失败!"
const Text kFailed = "\x2E\x2E\x2E\xCA\xA7\xB0\xDC\x21";

constexpr int kOtherRtu = 18;

// The wake-up stream and the frames of payload AA, as the journal writes them.
const Text kWakeup1 = "write 10 01 31 2F 30 31 32 33 34 35 36 37 38 10 03";
const Text kDirectFrame1 = "write 10 01 31 2F AA 10 03";
const Text kDirectFrame2 = "write 10 01 32 2F AA 10 03";
const Text kDialFrame = "write 10 01 05 02 2F AA 10 03";       // RTU at 0x0205
const Text kOtherDialFrame = "write 10 01 06 02 2F AA 10 03";  // RTU at 0x0206
const Text kChannelLine = "channel log: DESCRIBED";
const Text kRtuLine = "rtu log 17: XYZ";
const Text kOtherRtuLine = "rtu log 18: XYZ";

enum class Scene {
    DirectWakeUp,            // one command of a sleeping RTU
    DirectWakeUpAndSend,     // the same with ACTIVE 0: wake-up and frame in one pass
    DirectSendsTwo,          // two commands of an RTU in contact
    DirectFailedWrite,       // one command whose write fails
    DialDialsTwo,            // two idle RTUs, each dialled
    DialSendsTwo,            // two RTUs in contact, each sent to
    DialNoSuchPortTwice,     // two idle RTUs, the dial port does not exist
    DialFailedWriteRedials,  // connect time over, the write fails, the next command dials
};

struct EventsCase {
    const char* name;
    Scene scene;
    StringList journal;  // what the pass does, in order
};

void PrintTo(const EventsCase& c, std::ostream* os) {
    *os << c.name;
}

class PassEvents : public SendChannelFixture, public testing::WithParamInterface<EventsCase> {
protected:
    PassEvents() { PutRtu(kOtherRtu, 0x0206); }

    void SetUpScene(Scene scene) {
        const DateTime longAgo = clock.Now() - TimeSpan(3600);
        State(kRtu).m_tmLastContact = longAgo;
        State(kOtherRtu).m_tmLastContact = longAgo;
        channel.m_nDialPort = 2;
        channel.m_nDialType = 0;
        switch (scene) {
            case Scene::DirectWakeUp:
                AddCommand("1");
                break;
            case Scene::DirectWakeUpAndSend:
                channel.m_nActiveSecs = 0;
                AddCommand("1");
                break;
            case Scene::DirectSendsTwo:
                InContact();
                AddCommand("1");
                AddCommand("2");
                break;
            case Scene::DirectFailedWrite:
                InContact();
                port->FailNextWrites(1);
                AddCommand("1");
                break;
            case Scene::DialDialsTwo:
                channel.m_bDialMode = 1;
                AddCommand("1", {0xAA}, kRtu);
                AddCommand("2", {0xAA}, kOtherRtu);
                break;
            case Scene::DialSendsTwo:
                channel.m_bDialMode = 1;
                InContact(kRtu);
                InContact(kOtherRtu);
                AddCommand("1", {0xAA}, kRtu);
                AddCommand("2", {0xAA}, kOtherRtu);
                break;
            case Scene::DialNoSuchPortTwice:
                channel.m_bDialMode = 1;
                relay.SetDefaultResult(-1);
                AddCommand("1", {0xAA}, kRtu);
                AddCommand("2", {0xAA}, kOtherRtu);
                break;
            case Scene::DialFailedWriteRedials:
                channel.m_bDialMode = 1;
                State(kRtu).m_bDialing = true;
                State(kRtu).m_tmDialStart = clock.Now() - TimeSpan(22);
                port->FailNextWrites(1);
                AddCommand("1", {0xAA}, kRtu);
                AddCommand("1", {0xAA}, kRtu);
                break;
        }
    }

    void RunPass() {
        if (channel.m_bDialMode) {
            channel.SendCommandsOfDial();
        } else {
            channel.SendCommandsDirect();
        }
    }
};

TEST_P(PassEvents, HappenInOrderUnderOneTakingOfTheLock) {
    SetUpScene(GetParam().scene);
    KeepJournal();
    RunPass();
    EXPECT_EQ(journal.Events(), GetParam().journal);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, PassEvents,
    testing::Values(
        EventsCase{"DirectWakeUp",
                   Scene::DirectWakeUp,
                   {"lock taken", "channel log: send wakeup stream", kWakeup1, "lock released"}},
        EventsCase{"DirectWakeUpAndSend",
                   Scene::DirectWakeUpAndSend,
                   {"lock taken", "channel log: send wakeup stream", kWakeup1, kDirectFrame1,
                    kChannelLine, kRtuLine, "lock released"}},
        EventsCase{"DirectSendsTwo",
                   Scene::DirectSendsTwo,
                   {"lock taken", kDirectFrame1, kChannelLine, kRtuLine, kDirectFrame2,
                    kChannelLine, kRtuLine, "lock released"}},
        EventsCase{"DirectFailedWrite",
                   Scene::DirectFailedWrite,
                   {"lock taken", kDirectFrame1, kChannelLine + kFailed, kRtuLine + kFailed,
                    "switch command 17", "lock released"}},
        EventsCase{"DialDialsTwo",
                   Scene::DialDialsTwo,
                   {"lock taken", "relay 2: ATDT1\r", "channel log: " + kDialStarted + "1",
                    "relay 2: ATDT2\r", "channel log: " + kDialStarted + "2", "lock released"}},
        EventsCase{"DialSendsTwo",
                   Scene::DialSendsTwo,
                   {"lock taken", kDialFrame, kChannelLine, kRtuLine, kOtherDialFrame, kChannelLine,
                    kOtherRtuLine, "lock released"}},
        EventsCase{"DialNoSuchPortTwice",
                   Scene::DialNoSuchPortTwice,
                   {"lock taken", "relay 2: ATDT1\r", "channel log: " + kNoSuchDialPort,
                    "switch command 17", "relay 2: ATDT2\r", "channel log: " + kNoSuchDialPort,
                    "switch command 18", "lock released"}},
        EventsCase{"DialFailedWriteRedials",
                   Scene::DialFailedWriteRedials,
                   {"lock taken", kDialFrame, kChannelLine + kFailed, kRtuLine + kFailed,
                    "switch command 17", "relay 2: ATDT1\r", "channel log: " + kDialStarted + "1",
                    "lock released"}}),
    NameOfCase());

// ---- The channel record is looked up under the lock ----

struct ModeCase {
    const char* name;
    bool dial;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordUnderLock : public SendChannelFixture, public testing::WithParamInterface<ModeCase> {};

// The record goes the moment the pass takes the lock: a pass that looks it up under the lock
// finds none and does nothing more; one that looked it up before would go on to wake or dial.
TEST_P(RecordUnderLock, RecordRemovedAsTheLockIsTakenStopsThePass) {
    channel.m_bDialMode = GetParam().dial ? 1 : 0;
    channel.m_nDialPort = 2;
    State().m_tmLastContact = clock.Now() - TimeSpan(3600);
    AddCommand();
    KeepJournal();
    lockJournal->OnTaken([] { HostStore::Instance().RemoveChannel("CH1"); });

    if (GetParam().dial) {
        channel.SendCommandsOfDial();
    } else {
        channel.SendCommandsDirect();
    }

    EXPECT_EQ(journal.Events(), (StringList{"lock taken", "lock released"}));
    EXPECT_TRUE(port->Writes().empty());
    EXPECT_TRUE(relay.Calls().empty());
    EXPECT_FALSE(State().m_bAwake);
    EXPECT_FALSE(State().m_bDialing);
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordUnderLock,
                         testing::Values(ModeCase{"Direct", false}, ModeCase{"Dial", true}),
                         NameOfCase());

}  // namespace
