// The dial-mode send pass over the in-memory seams: dial texts, log lines, waits, sends and
// the host's answers to a dial command.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/CaseName.h"
#include "tests/unit/SendChannelFixture.h"

namespace {

// "开始拨号..."
const Text kDialStarted = "\xBF\xAA\xCA\xBC\xB2\xA6\xBA\xC5\x2E\x2E\x2E";
// "拨号端口不存在"
const Text kNoSuchDialPort = "\xB2\xA6\xBA\xC5\xB6\xCB\xBF\xDA\xB2\xBB\xB4\xE6\xD4\xDA";
// "拨号号码无效"
const Text kNotDialable = "\xB2\xA6\xBA\xC5\xBA\xC5\xC2\xEB\xCE\xDE\xD0\xA7";
// The frame of a command with payload AA to the RTU at 0x0205.
const ByteBuffer kFrame = HexBytes("10 01 05 02 2F AA 10 03");

// The fixture makes a dial the default outcome: the last contact is 41 s old, one second past the
// 40 s at which a command still goes out without a call. A test that wants a direct send has to
// bring the contact closer.
class DialPass : public SendChannelFixture {
protected:
    DialPass() {
        channel.m_bDialMode = 1;
        channel.m_nDialPort = 2;
        channel.m_nDialType = 0;
        LastContactSecondsAgo(41);
    }

    // Ages are counted back from the fake clock, so they hold until the test moves the clock
    // itself.
    void LastContactSecondsAgo(int secs) { State().m_tmLastContact = clock.Now() - TimeSpan(secs); }
    // Sets the flag and the start time together, because the pass judges an open dial by both. A
    // negative age puts the start in the future.
    void DialingSince(int secsAgo) {
        State().m_bDialing = true;
        State().m_tmDialStart = clock.Now() - TimeSpan(secsAgo);
    }
};

struct DialTextCase {
    int dialType;
    Text text;
};

// gtest picks this overload up by its argument type and uses it to show the parameter. Without it
// the struct would be printed as raw bytes.
void PrintTo(const DialTextCase& c, std::ostream* os) {
    *os << "DialType" << c.dialType;
}

class DialTexts : public DialPass, public testing::WithParamInterface<DialTextCase> {};

// With no dial open and the contact too old, the pass hands the dial text to the relay and opens
// the dial. The command itself stays untouched for a later pass.
TEST_P(DialTexts, IdleRtuIsDialledAndNotSent) {
    channel.m_nDialType = GetParam().dialType;
    CQVRCommand* c = AddCommand("123");

    channel.SendCommandsOfDial();

    // Has to be an ASSERT: the next two lines index the first call, which does not exist if the
    // pass did not dial.
    ASSERT_EQ(relay.Calls().size(), 1u);
    EXPECT_EQ(relay.Calls()[0].port, 2);
    EXPECT_EQ(relay.Calls()[0].text, GetParam().text);
    EXPECT_EQ(log.ChannelTexts(), StringList{kDialStarted + "123"});
    EXPECT_TRUE(State().m_bDialing);
    EXPECT_EQ(State().m_tmDialStart, clock.Now());
    EXPECT_TRUE(port->Writes().empty());
    // A dial is not a send. State and send count must stay 0, or the command would count as
    // transmitted before the line is up.
    EXPECT_EQ(c->m_nState, 0);
    EXPECT_EQ(c->m_nSendCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, DialTexts,
                         testing::Values(DialTextCase{0, "\x41\x54\x44\x54\x31\x32\x33\x0D"},
                                         DialTextCase{1, "\x41\x54\x44\x31\x32\x33\x3B\x0D"}),
                         [](const testing::TestParamInfo<DialTextCase>& info) {
                             return "DialType" + std::to_string(info.param.dialType);
                         });

TEST_F(DialPass, ContactExactlyLinkHoldAgoSendsWithoutDialling) {
    // The limit is inclusive: at 40 s the link still counts as held, while the 41 s from the
    // constructor would dial.
    LastContactSecondsAgo(40);
    CQVRCommand* c = AddCommand();
    channel.SendCommandsOfDial();
    EXPECT_TRUE(relay.Calls().empty());
    EXPECT_EQ(port->Writes(), std::vector<ByteBuffer>{kFrame});
    EXPECT_EQ(c->m_nState, kCommandStateSent);
}

struct ConnectCase {
    int dialSecsAgo;
    bool writeFails;
    // Write attempts seen by the port, failed ones included, which is why the failing case also
    // expects 1.
    size_t writes;
    bool dialingAfter;
};

std::string NameOf(const ConnectCase& c) {
    return "Dialling" + std::to_string(c.dialSecsAgo) + "s" + (c.writeFails ? "WriteFails" : "");
}

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class DialConnectWait : public DialPass, public testing::WithParamInterface<ConnectCase> {};

// The contact stays 41 s old here, so nothing but the age of the dial decides. At 21 s the pass
// neither writes nor dials again; at 22 s it writes and closes the dial.
TEST_P(DialConnectWait, SendsOnceConnectTimeIsUp) {
    DialingSince(GetParam().dialSecsAgo);
    if (GetParam().writeFails) {
        port->FailNextWrites(1);
    }
    AddCommand();
    channel.SendCommandsOfDial();
    EXPECT_TRUE(relay.Calls().empty());
    EXPECT_EQ(port->Writes().size(), GetParam().writes);
    EXPECT_EQ(State().m_bDialing, GetParam().dialingAfter);
}

// The last case shows that the attempt ends the dial and not its success: the write fails, yet the
// flag is cleared.
INSTANTIATE_TEST_SUITE_P(Seconds, DialConnectWait,
                         testing::Values(ConnectCase{21, false, 0, true},
                                         ConnectCase{22, false, 1, false},
                                         ConnectCase{22, true, 1, false}),
                         [](const testing::TestParamInfo<ConnectCase>& info) {
                             return NameOf(info.param);
                         });

// A contact 5 s old is within the 40 s limit, so the command goes out although the dial is only 3
// s old and far from its 22 s. The write then closes the dial.
TEST_F(DialPass, ContactDuringDialSendsAtOnce) {
    DialingSince(3);
    LastContactSecondsAgo(5);
    AddCommand();
    channel.SendCommandsOfDial();
    EXPECT_EQ(port->Writes(), std::vector<ByteBuffer>{kFrame});
    EXPECT_FALSE(State().m_bDialing);
}

// The first command opens the dial and the second finds it open, so the relay gets one call and
// the log one line. At 21 s both still wait; one second later a single pass sends both, without
// another call between them.
TEST_F(DialPass, TwoCommandsShareOneDialAndGoOutTogether) {
    CQVRCommand* first = AddCommand();
    CQVRCommand* second = AddCommand();
    channel.SendCommandsOfDial();
    EXPECT_EQ(relay.Calls().size(), 1u);
    EXPECT_EQ(log.ChannelTexts(), StringList{kDialStarted + "123"});

    clock.Step(21);
    channel.SendCommandsOfDial();
    EXPECT_TRUE(port->Writes().empty());

    clock.Step(1);
    channel.SendCommandsOfDial();
    EXPECT_EQ(port->Writes(), (std::vector<ByteBuffer>{kFrame, kFrame}));
    EXPECT_EQ(first->m_nState, kCommandStateSent);
    EXPECT_EQ(second->m_nState, kCommandStateSent);
    EXPECT_EQ(relay.Calls().size(), 1u);
}

// The failed write closes the dial while the last contact is by now 63 s old. In the same pass the
// second command therefore finds no open dial and no fresh contact, and starts a new call.
TEST_F(DialPass, FailedFirstWriteLeavesSecondToDialAgain) {
    AddCommand();
    AddCommand();
    channel.SendCommandsOfDial();
    clock.Step(22);
    port->FailNextWrites(1);
    channel.SendCommandsOfDial();
    // This one entry is the failed attempt of the first command; the second has only dialled.
    EXPECT_EQ(port->Writes().size(), 1u);
    EXPECT_EQ(relay.Calls().size(), 2u);
    EXPECT_TRUE(State().m_bDialing);
    EXPECT_EQ(State().m_tmDialStart, clock.Now());
}

// The relay's answer and the age of the last send decide together: -1 fails the command at once,
// while 1 keeps it waiting until its last send is more than 60 s back.
struct RefusedCase {
    const char* name;
    int result;
    int lastSendSecsAgo;
    bool fails;
    StringList logged;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class DialRefused : public DialPass, public testing::WithParamInterface<RefusedCase> {};

// A refused dial leaves no dial open in either branch. A failing command is booked like a send
// attempt, with count, send time and due time moved on; a waiting one must come out of the pass
// unchanged.
TEST_P(DialRefused, CommandFailsOrWaitsForTheNextOffer) {
    const RefusedCase& p = GetParam();
    // Differs from the interval of 1 that the undialable numbers show below, so the due time
    // checked further down proves that the set value is used.
    SetCmdInterval(5);
    relay.QueueResult(p.result);
    CQVRCommand* c = AddCommand();
    c->m_tmLastSend = clock.Now() - TimeSpan(p.lastSendSecsAgo);
    // Both times are copied before the pass, since the waiting branch has to show that neither
    // moved.
    const DateTime lastSend = c->m_tmLastSend;
    const DateTime due = c->m_tmDue;

    channel.SendCommandsOfDial();

    // The text for a started dial is missing from each expected list: it is logged only once the
    // relay has taken the call.
    EXPECT_EQ(log.ChannelTexts(), p.logged) << p.name;
    EXPECT_FALSE(State().m_bDialing) << p.name;
    EXPECT_TRUE(port->Writes().empty()) << p.name;
    if (p.fails) {
        EXPECT_EQ(c->m_nState, kCommandStateFailed) << p.name;
        EXPECT_EQ(c->m_nSendCount, 1) << p.name;
        EXPECT_EQ(c->m_tmLastSend, clock.Now()) << p.name;
        EXPECT_EQ(c->m_tmDue, due + TimeSpan(0, 0, 5, 0)) << p.name;
        ASSERT_EQ(failed.Calls().size(), 1u) << p.name;
        // The state must be set before the sink is told; a sink called first would have seen 0
        // here.
        EXPECT_EQ(failed.Calls()[0].stateAtCall, kCommandStateFailed) << p.name;
    } else {
        EXPECT_EQ(c->m_nState, 0) << p.name;
        EXPECT_EQ(c->m_nSendCount, 0) << p.name;
        EXPECT_EQ(c->m_tmLastSend, lastSend) << p.name;
        EXPECT_EQ(c->m_tmDue, due) << p.name;
        EXPECT_TRUE(failed.Calls().empty()) << p.name;
    }
}

// The limit lies between the last two cases: 60 s since the last send still waits, 61 s fails. The
// missing port fails even with a send from this very second.
INSTANTIATE_TEST_SUITE_P(
    Results, DialRefused,
    testing::Values(RefusedCase{"no such port", -1, 0, true, {kNoSuchDialPort}},
                    RefusedCase{"not taken, 30 s", 1, 30, false, {}},
                    RefusedCase{"not taken, 60 s", 1, 60, false, {}},
                    RefusedCase{"not taken, 61 s", 1, 61, true, {}}),
    NameOfCase());

// The relay turns down each offer. The passes run at 0, 30 and 61 s after the last send; the first
// two keep the command, the third offers it once more and then fails it. This works only because a
// refusal leaves the last send time alone.
TEST_F(DialPass, DialNotTakenIsOfferedAgainNextPass) {
    relay.SetDefaultResult(1);
    CQVRCommand* c = AddCommand();
    c->m_tmLastSend = clock.Now();
    channel.SendCommandsOfDial();
    clock.Step(30);
    channel.SendCommandsOfDial();
    EXPECT_EQ(relay.Texts(), (StringList{"ATDT123\r", "ATDT123\r"}));
    clock.Step(31);
    channel.SendCommandsOfDial();
    EXPECT_EQ(relay.Calls().size(), 3u);
    EXPECT_EQ(c->m_nState, kCommandStateFailed);
}

// Two separate reasons to skip a command, one per pass, and neither may leave a log line.
TEST_F(DialPass, NothingDialledWithoutDefinitionOrForBusyExclusive) {
    HostStore::Instance().RemoveRTUDefinition(kRtu);
    AddCommand();
    channel.SendCommandsOfDial();
    // The definition has to be back before the second pass, or that pass would skip the command
    // for the first reason and prove nothing about the busy RTU.
    PutRtu(kRtu, kAddress);
    State().m_bBusy = true;
    channel.m_arrCommand.GetAt(0)->m_bExclusive = 1;
    channel.SendCommandsOfDial();
    EXPECT_TRUE(relay.Calls().empty());
    EXPECT_TRUE(port->Writes().empty());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DialPass, GatedPassDialsNothing) {
    AddCommand();
    // No errors but one unit of output still pending. That holds back the whole pass, dialling
    // included, although the dial goes through the relay and not through this port.
    port->SetOutputState(0, 1);
    channel.SendCommandsOfDial();
    EXPECT_TRUE(relay.Calls().empty());
    EXPECT_TRUE(log.Lines().empty());
}

// A number that would end the dial command early, take the line off-hook without one, or not
// fit the modem's command line is never handed to the modem, in either dial form.
struct NumberCase {
    int dialType;
    Text number;
    // The number as the log shows it: each offending byte appears as \x and two hex digits, so a
    // carriage return in it cannot break the log line.
    Text logged;
};

// gtest allows only letters, digits and underscores in a test name, and these numbers hold control
// bytes, so the number goes through BytesName.
std::string NameOf(const NumberCase& c) {
    return "DialType" + std::to_string(c.dialType) + "_" + BytesName(c.number);
}

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class UndialableNumber : public DialPass, public testing::WithParamInterface<NumberCase> {};

// The number is checked before the relay is asked. The command then fails just as with a missing
// port: one attempt counted, due time moved on, sink told once, no dial open.
TEST_P(UndialableNumber, FailsWithoutRelayCall) {
    channel.m_nDialType = GetParam().dialType;
    CQVRCommand* c = AddCommand(GetParam().number);
    const DateTime due = c->m_tmDue;
    channel.SendCommandsOfDial();
    EXPECT_TRUE(relay.Calls().empty());
    EXPECT_EQ(log.ChannelTexts(), StringList{kNotDialable + GetParam().logged});
    EXPECT_EQ(c->m_nState, kCommandStateFailed);
    EXPECT_EQ(c->m_nSendCount, 1);
    EXPECT_EQ(c->m_tmLastSend, clock.Now());
    EXPECT_EQ(c->m_tmDue, due + TimeSpan(0, 0, 1, 0));
    EXPECT_EQ(failed.Commands(), std::vector<CQVRCommand*>{c});
    EXPECT_FALSE(State().m_bDialing);
}

// 39 digits: "DT" + 39 and "D" + 39 + ";" are 41 characters after "AT".
const Text k39Digits(39, '7');

// The DEL case is split into two literals because a hex escape takes in all hex digits that
// follow, so the 1 would become part of it. The last case shows that a backslash is escaped too,
// which keeps a real one apart from an escape in the log.
INSTANTIATE_TEST_SUITE_P(
    Numbers, UndialableNumber,
    testing::Values(NumberCase{0, "123\rATH", "123\\x0DATH"}, NumberCase{0, "12;3", "12\\x3B3"},
                    NumberCase{1, "12\n", "12\\x0A"},
                    NumberCase{0,
                               "\x7F"
                               "1",
                               "\\x7F1"},
                    NumberCase{0, "1\xB2", "1\\xB2"}, NumberCase{0, "", ""}, NumberCase{1, "", ""},
                    NumberCase{0, k39Digits, k39Digits}, NumberCase{1, k39Digits, k39Digits},
                    NumberCase{0, Text(10000, '1'), Text(10000, '1')},
                    NumberCase{0, "1\\2;", "1\\x5C2\\x3B"}),
    [](const testing::TestParamInfo<NumberCase>& info) { return NameOf(info.param); });

// 38 digits is the longest number either form dials: 40 characters after "AT".
class LongestNumber : public DialPass, public testing::WithParamInterface<int> {};

// One limit serves both forms because each adds two characters, "DT" in front or "D" and ";"
// around the number. The closing carriage return is not counted.
TEST_P(LongestNumber, IsDialledWhole) {
    channel.m_nDialType = GetParam();
    const Text number(38, '5');
    AddCommand(number);
    channel.SendCommandsOfDial();
    EXPECT_EQ(relay.Texts(),
              StringList{GetParam() == 0 ? "ATDT" + number + "\r" : "ATD" + number + ";\r"});
    EXPECT_TRUE(State().m_bDialing);
}

INSTANTIATE_TEST_SUITE_P(BothForms, LongestNumber, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return "DialType" + std::to_string(info.param);
                         });

// Blank, plus, minus, comma, star and hash all pass the check and reach the modem unchanged;
// nothing is stripped or normalised.
TEST_F(DialPass, PrintableNumberIsDialledAsStored) {
    AddCommand(" +86-10,*#");
    channel.SendCommandsOfDial();
    EXPECT_EQ(relay.Texts(), StringList{"ATDT +86-10,*#\r"});
}

// A dial whose command never went out (no protocol object) does not stay open for ever:
// once CONNECT + LINKHOLD seconds have passed the RTU is dialled again instead of being
// written to as if it had just been called.
TEST_F(DialPass, DialWithoutTransmissionEndsAndIsRepeated) {
    CQVRCommand* c = AddCommand();
    c->m_strProtocol = "NO_SUCH_PROTOCOL";
    channel.SendCommandsOfDial();
    // At 22 s the connect time is over and the command goes to the transmission, which has no
    // protocol object and writes nothing. The dial therefore stays open.
    clock.Step(22);
    channel.SendCommandsOfDial();
    ASSERT_TRUE(State().m_bDialing);
    ASSERT_EQ(relay.Calls().size(), 1u);

    // With the protocol back, a write would be possible again, so the empty write list below can
    // only come from the dial being too old: 18022 s against a limit of 61 s.
    c->m_strProtocol = SendTestProtocol::kName;
    clock.Set(clock.Now() + TimeSpan(5 * 3600));
    channel.SendCommandsOfDial();

    EXPECT_EQ(relay.Calls().size(), 2u);
    EXPECT_TRUE(port->Writes().empty());
    EXPECT_EQ(State().m_tmDialStart, clock.Now());
}

// A transmission that writes nothing leaves the dial open: only a write attempt ends it.
enum class Unwritten { EmptyPreparedPayload, NoProtocolObject };

struct UnwrittenCase {
    const char* name;
    Unwritten kind;
    // An empty prepared payload takes the command off the list, while a missing protocol object
    // leaves it there.
    int commandsLeft;
};

void PrintTo(const UnwrittenCase& c, std::ostream* os) {
    *os << c.name;
}

class DialWithoutWrite : public DialPass, public testing::WithParamInterface<UnwrittenCase> {};

TEST_P(DialWithoutWrite, LeavesTheDialOpen) {
    DialingSince(22);  // connect time over: the command goes to the transmission
    // Kept to show that the old dial survives as it was, and was not replaced by a new one with a
    // later start.
    const DateTime dialStart = State().m_tmDialStart;
    CQVRCommand* c = AddCommand();
    if (GetParam().kind == Unwritten::EmptyPreparedPayload) {
        c->m_nKind = kCommandKindPrepared;
        SendTestProtocol::Script().preparedPayload = {};
    } else {
        c->m_strProtocol = "NO_SUCH_PROTOCOL";
    }

    channel.SendCommandsOfDial();

    EXPECT_TRUE(port->Writes().empty());
    EXPECT_EQ(channel.m_arrCommand.GetSize(), GetParam().commandsLeft);
    EXPECT_TRUE(State().m_bDialing);
    EXPECT_EQ(State().m_tmDialStart, dialStart);
    EXPECT_TRUE(relay.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Transmissions, DialWithoutWrite,
                         testing::Values(UnwrittenCase{"EmptyPreparedPayloadRemovesTheCommand",
                                                       Unwritten::EmptyPreparedPayload, 0},
                                         UnwrittenCase{"NoProtocolObjectKeepsTheCommand",
                                                       Unwritten::NoProtocolObject, 1}),
                         NameOfCase());

// Removing a command in the middle of the pass must not make the loop step over its successor. The
// dial is still open after the empty payload, so the next command can use it at once.
TEST_F(DialPass, EmptyPreparedCommandIsRemovedAndTheNextStillSent) {
    DialingSince(22);
    bool destroyed = false;
    // The pass deletes this object when it removes it, so afterwards the test looks at the flag
    // and no longer at the pointer.
    CQVRCommand* gone = Append(new WatchedCommand(&destroyed), "123", {0x55});
    gone->m_nKind = kCommandKindPrepared;
    SendTestProtocol::Script().preparedPayload = {};
    CQVRCommand* next = AddCommand();

    channel.SendCommandsOfDial();

    EXPECT_TRUE(destroyed);
    ASSERT_EQ(channel.m_arrCommand.GetSize(), 1);
    EXPECT_EQ(channel.m_arrCommand.GetAt(0), next);
    EXPECT_EQ(next->m_nState, kCommandStateSent);
    EXPECT_EQ(port->Writes(), std::vector<ByteBuffer>{kFrame});
}

struct StaleDialCase {
    int dialSecsAgo;
    bool dialled;
};

// One age is negative, and gtest does not accept a minus sign in a test name.
std::string NameOf(const StaleDialCase& c) {
    return "DialStarted" + CaseName(std::to_string(c.dialSecsAgo)) + "sAgo";
}

void PrintTo(const StaleDialCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class StaleDial : public DialPass, public testing::WithParamInterface<StaleDialCase> {};

// An open dial carries a command up to 61 s after its start, the 21 s connect limit plus the 40 s
// link hold. At 62 s, or with a start in the future as after a clock set back, it counts as over
// and the pass dials anew.
TEST_P(StaleDial, CountsAsOverOutsideItsWindow) {
    DialingSince(GetParam().dialSecsAgo);
    AddCommand();
    channel.SendCommandsOfDial();
    EXPECT_EQ(relay.Calls().size(), GetParam().dialled ? 1u : 0u) << GetParam().dialSecsAgo;
    EXPECT_EQ(port->Writes().size(), GetParam().dialled ? 0u : 1u) << GetParam().dialSecsAgo;
}

INSTANTIATE_TEST_SUITE_P(Seconds, StaleDial,
                         testing::Values(StaleDialCase{61, false}, StaleDialCase{62, true},
                                         StaleDialCase{-1, true}),
                         [](const testing::TestParamInfo<StaleDialCase>& info) {
                             return NameOf(info.param);
                         });

}  // namespace
