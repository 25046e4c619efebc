// The modem relay on real pseudo-terminals: the master side plays the modem.
#include <gtest/gtest.h>
#include <ostream>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/AcqThread.h"
#include "host/ModemRelay.h"
#include "host/posix/PosixSerialPort.h"
#include "tests/support/CaseName.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordingPortEvents.h"
#include "tests/unit/PseudoTerminal.h"

namespace {

struct LoggedLine {
    // Compared by address to tell which channel a line was reported for.
    const CQVRAcqThread* channel;
    int kind;
    int id;
    int level;
    Text text;
};

class RecordingSink : public ILogSink {
public:
    void Report(const CQVRAcqThread& channel, int kind, int id, int level,
                const Text& text) override {
        // The hook runs before the mutex is taken, so it may call back into the relay or read this
        // sink's lines without blocking on itself.
        if (onReport) {
            onReport();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(LoggedLine{&channel, kind, id, level, text});
    }
    // Returns a copy made under the lock, so a caller can walk the lines while further reports
    // arrive.
    std::vector<LoggedLine> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<Text> Texts() const {
        std::vector<Text> texts;
        for (const LoggedLine& line : Lines()) {
            texts.push_back(line.text);
        }
        return texts;
    }
    std::function<void()> onReport;

private:
    mutable std::mutex m_mutex;
    std::vector<LoggedLine> m_lines;
};

constexpr int kModemPort = 2;

// A relay with one modem on a pty and a time source the test moves by hand.
class ModemRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(modem.ok());
        AddModem(ModemRelay::PortOptions());
    }

    // Tests call this again to change the options: adding the same port number puts the new entry
    // in place of the one from SetUp, which has not been opened at that point.
    void AddModem(ModemRelay::PortOptions options) {
        relay.AddPort(kModemPort,
                      std::make_unique<PosixSerialPort>(modem.slavePath(), SerialSettings()),
                      options);
    }

    // The modem says something; the relay picks it up at its next Service.
    void ModemSays(const std::string& text) {
        // The sleep is real time, to let the bytes cross the pseudo-terminal before Service reads
        // them. The relay's own time, now, does not move here, so the relay sees the text as
        // arriving at the current now.
        ASSERT_TRUE(modem.Send(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        relay.Service();
    }

    // Declared ahead of relay, whose time source reads it through this. Changing it is the sole
    // way time passes for these relays.
    double now = 1000.0;
    RecordingSink sink;
    ModemRelay relay{&sink, [this] { return now; }};
    PseudoTerminal modem;
    CQVRAcqThread channel;
};

TEST_F(ModemRelayTest, UnknownPortIsMinusOne) {
    EXPECT_FALSE(relay.HasPort(7));
    EXPECT_TRUE(relay.HasPort(kModemPort));
    // The results used throughout are 0 for a text that was taken, 1 for a port that cannot take
    // it now, and -1 for a port number the relay does not have.
    EXPECT_EQ(relay.AddRelayString(channel, 7, "ATDT123\r"), -1);
}

TEST_F(ModemRelayTest, WritesTheDialTextAndOpensThePortOnlyWhenFirstNeeded) {
    EXPECT_TRUE(relay.InputWaitables().empty()) << "the modem port opens lazily";
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    EXPECT_EQ(modem.Receive(8), "ATDT123\r");
    EXPECT_EQ(relay.InputWaitables().size(), 1u);
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Dialling);
    EXPECT_EQ(relay.CountersOf(kModemPort).dialTexts, 1u);
}

TEST_F(ModemRelayTest, RefusesASecondDialWhileTheFirstIsUnanswered) {
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    EXPECT_EQ(modem.Receive(8), "ATDT123\r");
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATD456;\r"), 1);
    // Draining after the refusal also shows that the text was not queued for later.
    EXPECT_EQ(modem.Drain(), "") << "a refused text must not reach the modem";
}

TEST_F(ModemRelayTest, BusyDeviceIsNotTakenNowAndIsTakenOnceFree) {
    // A second port object holds the device open, which makes the relay's own open fail until it
    // is closed.
    PosixSerialPort holder(modem.slavePath(), SerialSettings());
    ASSERT_TRUE(holder.Open().ok());
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 1);
    holder.Close();
    // A failed open is tried again a second later, not at once.
    now += 0.999;
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 1);
    EXPECT_EQ(modem.Drain(), "");
    now += 0.001;
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    EXPECT_EQ(modem.Receive(8), "ATDT123\r");
}

TEST_F(ModemRelayTest, ResultCodeIsLoggedAsALineOfTheChannelThatDialled) {
    // Another channel writes first, but "AT" is no dial and does not claim the modem. The result
    // must go to the channel that dialled, not to the first one to use the port.
    CQVRAcqThread otherChannel;
    ASSERT_EQ(relay.AddRelayString(otherChannel, kModemPort, "AT\r"), 0);
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    modem.Drain();
    // The modem echoes the command before its answer, as modems do by default; just the line after
    // the echo may be logged.
    ModemSays("ATDT123\r\r\nCONNECT 9600\r\n");

    const std::vector<LoggedLine> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u) << "the echoed command is not a result code";
    EXPECT_EQ(lines[0].channel, &channel);
    EXPECT_EQ(lines[0].kind, 1);
    EXPECT_EQ(lines[0].id, 0);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].text, "CONNECT 9600");
    EXPECT_EQ(relay.CountersOf(kModemPort).resultCodes, 1u);
}

TEST_F(ModemRelayTest, FollowsTheCallFromDialToConnectionToItsEnd) {
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    ModemSays("\r\nCONNECT\r\n");
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Connected);
    // While connected the modem would treat a further command as data, so a new dial is refused
    // until the call has ended.
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT999\r"), 1) << "a call is up";

    ModemSays("\r\nNO CARRIER\r\n");
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
    modem.Drain();
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT999\r"), 0);
    EXPECT_EQ(modem.Receive(8), "ATDT999\r");
    EXPECT_EQ(sink.Texts(), std::vector<Text>({"CONNECT", "NO CARRIER"}));
}

TEST_F(ModemRelayTest, EachFailedDialResultFreesTheModem) {
    for (const char* code : {"BUSY", "NO CARRIER", "NO DIALTONE", "NO ANSWER", "ERROR"}) {
        // Each pass doubles as the check of the one before: had the previous code left the modem
        // taken, this dial would return 1.
        ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0) << code;
        ModemSays(std::string("\r\n") + code + "\r\n");
        EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle) << code;
    }
    EXPECT_EQ(relay.CountersOf(kModemPort).resultCodes, 5u);
}

// An incoming ring says nothing about the outgoing dial, so it is logged but must not free the
// modem.
TEST_F(ModemRelayTest, RingWhileDiallingChangesNothing) {
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    ModemSays("\r\nRING\r\n");
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Dialling);
    EXPECT_EQ(sink.Texts(), std::vector<Text>({"RING"}));
}

TEST_F(ModemRelayTest, TextsThatAreNotDialsLeaveTheModemFree) {
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATZ\r"), 0);
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATE0\r"), 0);
    // Nine bytes, 4 for "ATZ\r" and 5 for "ATE0\r", arriving in the order they were given.
    EXPECT_EQ(modem.Receive(9), "ATZ\rATE0\r");
}

// Services the relay every 1/8 s of the injected time (exact in binary, so the times below
// compare exactly) until `until`, and notes when each piece of text reached the modem.
struct Arrival {
    // Injected time of the Service call after which the text was read, so it is exact to one step
    // of 0.125 s.
    double at;
    std::string text;
};

// Takes now by reference and leaves it at until, so a test can call this several times and
// continue where it stopped.
std::vector<Arrival> RunUntil(ModemRelay& relay, PseudoTerminal& modem, double& now, double until) {
    std::vector<Arrival> arrivals;
    // The small tolerance keeps a rounding error from adding one more step past until; the final
    // step lands on until itself.
    while (now < until - 1e-9) {
        now += 0.125;
        relay.Service();
        const std::string text = modem.Receive(1, 5);
        if (!text.empty()) {
            arrivals.push_back(Arrival{now, text});
        }
    }
    return arrivals;
}

TEST_F(ModemRelayTest, UnansweredDialIsEndedWithEscapeAndHangUpKeepingTheGuardTimes) {
    ModemRelay::PortOptions options;
    options.dialTimeoutSecs = 30;
    AddModem(options);
    const double dialledAt = now;
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    modem.Drain();

    const std::vector<Arrival> arrivals = RunUntil(relay, modem, now, dialledAt + 33);
    ASSERT_EQ(arrivals.size(), 2u);
    // Dialled at 1000, the escape goes out at 1030 and the hang-up at 1031. The run goes on to
    // 1033 to show that no third text follows.
    EXPECT_EQ(arrivals[0].text, "+++");
    EXPECT_NEAR(arrivals[0].at, dialledAt + 30, 1e-9);
    EXPECT_EQ(arrivals[1].text, "ATH\r");
    EXPECT_NEAR(arrivals[1].at, dialledAt + 31, 1e-9) << "one second of silence after +++";
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
    // Once the hang-up has been written, the same dial must be accepted again.
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
}

// A relay given no seconds source runs on the host clock's monotonic reading: the dial
// time-out follows that reading alone, not the machine's own clock.
TEST(ModemRelayHostClock, WithoutASecondsSourceTheDialTimeOutRunsOnTheHostClock) {
    // Made before the relay, so that the relay's first readings already come from this clock.
    SteppedMonotonicClock clock{7000};
    PseudoTerminal modem;
    ASSERT_TRUE(modem.ok());
    RecordingSink sink;
    ModemRelay relay{&sink};
    ModemRelay::PortOptions options;
    options.dialTimeoutSecs = 30;
    relay.AddPort(kModemPort,
                  std::make_unique<PosixSerialPort>(modem.slavePath(), SerialSettings()), options);
    CQVRAcqThread channel;
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    modem.Drain();

    // 29875 ms is one eighth of a second short of the 30 s limit, and the 125 ms added below reach
    // it exactly.
    clock.ms += 29875;
    relay.Service();
    EXPECT_EQ(modem.Receive(1, 50), "") << "the dial is ended no sooner than its time-out";
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Dialling);
    clock.ms += 125;
    relay.Service();
    EXPECT_EQ(modem.Receive(3, 500), "+++");
}

// The same relay's reopen of a modem port that failed to open waits a second of that reading.
TEST(ModemRelayHostClock, WithoutASecondsSourceAFailedOpenIsTriedAgainASecondLaterOnTheHostClock) {
    SteppedMonotonicClock clock{7000};
    PseudoTerminal modem;
    ASSERT_TRUE(modem.ok());
    // A relay works without a log sink; here just the timing of the reopen matters.
    ModemRelay relay{nullptr};
    relay.AddPort(kModemPort,
                  std::make_unique<PosixSerialPort>(modem.slavePath(), SerialSettings()), {});
    CQVRAcqThread channel;
    PosixSerialPort holder(modem.slavePath(), SerialSettings());
    ASSERT_TRUE(holder.Open().ok());
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 1);
    holder.Close();
    // The failed attempt was made at 7000 ms. At 7999 the next one is not yet due although the
    // device is already free, and at 8000 it is.
    clock.ms += 999;
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 1);
    clock.ms += 1;
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    EXPECT_EQ(modem.Receive(8), "ATDT123\r");
}

TEST_F(ModemRelayTest, CallIsHungUpAfterItsTimeAndNotBefore) {
    ModemRelay::PortOptions options;
    options.hangupAfterSecs = 10;
    AddModem(options);
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    modem.Drain();
    // Five seconds between the dial and the answer separate two readings of the limit: counted
    // from the connection the escape falls at 1015, counted from the dial it would fall at 1010.
    now += 5;
    ModemSays("\r\nCONNECT 9600\r\n");
    const double connectedAt = now;

    const std::vector<Arrival> arrivals = RunUntil(relay, modem, now, connectedAt + 12);
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].text, "+++");
    EXPECT_NEAR(arrivals[0].at, connectedAt + 10, 1e-9);
    EXPECT_EQ(arrivals[1].text, "ATH\r");
    EXPECT_NEAR(arrivals[1].at, connectedAt + 11, 1e-9);
}

TEST_F(ModemRelayTest, EscapeWaitsForASecondOfSilenceAfterTheLastText) {
    // A call answered right after a text was written: the escape must not follow the text
    // within the guard time, or the modem takes "+++" for data.
    ModemRelay::PortOptions options;
    options.hangupAfterSecs = 1;
    AddModem(options);
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATA\r"), 0);
    // The text and the connection happen at the same injected time, so the idle limit and the
    // guard time both end one second later. The check below is a lower bound because the guard
    // time is what is at stake.
    const double writtenAt = now;
    modem.Drain();
    ModemSays("\r\nCONNECT\r\n");  // an answered call, at once

    const std::vector<Arrival> arrivals = RunUntil(relay, modem, now, writtenAt + 3);
    ASSERT_GE(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].text, "+++");
    EXPECT_GE(arrivals[0].at, writtenAt + 1 - 1e-9);
}

// Zero switches a limit off instead of making it due at once. A hundred seconds without a text are
// run in both states, dialling and connected.
TEST_F(ModemRelayTest, ZeroTimeoutsNeverEndADialOrACall) {
    ModemRelay::PortOptions options;
    options.dialTimeoutSecs = 0;
    options.hangupAfterSecs = 0;
    AddModem(options);
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    modem.Drain();
    EXPECT_TRUE(RunUntil(relay, modem, now, now + 100).empty());
    ModemSays("\r\nCONNECT\r\n");
    EXPECT_TRUE(RunUntil(relay, modem, now, now + 100).empty());
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Connected);
}

TEST_F(ModemRelayTest, CallThatEndsDuringTheHangUpIsNotHungUpAgain) {
    ModemRelay::PortOptions options;
    options.hangupAfterSecs = 5;
    AddModem(options);
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    ModemSays("\r\nCONNECT\r\n");
    modem.Drain();
    // Jumps straight to the limit. The dial text is then five seconds old, so the guard time
    // before the escape has passed too and the next Service writes "+++".
    now += 5;
    relay.Service();
    ASSERT_EQ(modem.Receive(3), "+++");
    // The end of the call arrives between the escape and the "ATH" still to come. The result code
    // must cancel that pending step, or the hang-up would reach a modem that is free again.
    ModemSays("\r\nNO CARRIER\r\n");
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
    EXPECT_TRUE(RunUntil(relay, modem, now, now + 3).empty()) << "no ATH for a call that ended";
}

TEST_F(ModemRelayTest, ModemThatWentAwayIsClosedAndTheDialIsNotTaken) {
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    // Closing the master makes the slave side report a hang-up, which the relay finds at its next
    // Service.
    modem.CloseMaster();
    relay.Service();
    EXPECT_TRUE(relay.InputWaitables().empty());
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
    // The answer is 1 and not -1: the port number is still configured, just its device cannot be
    // opened at present.
    EXPECT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 1);
}

// The hang-up counts the call's idle time: from the later of its connection and the last byte
// on the data line of the channel that dialled; another channel's traffic does not count.
struct IdleCase {
    const char* what;
    double activityAfterConnect;  // the dialler's last byte, relative to the connection
    bool othersLine;              // the byte was on another channel's line
    // Equals hangupAfterSecs plus the later of 0 and the dialler's activity: 8 without traffic, 5
    // + 8 = 13, and 10.5 + 8 = 18.5.
    double escapeAfterConnect;
};

void PrintTo(const IdleCase& c, std::ostream* os) {
    *os << c.what;
}

class IdleHangUp : public ModemRelayTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleHangUp, EscapeComesHangupAfterSecondsOfSilenceOnTheDiallersLine) {
    ModemRelay::PortOptions options;
    options.hangupAfterSecs = 8;
    AddModem(options);
    CQVRAcqThread other;
    const IdleCase& c = GetParam();
    // A time far in the past stands for a line that has carried no byte yet, so the later of the
    // two times is the connection.
    double activity = -1e18;
    // The callback captures by reference, so the value assigned after the connection is what the
    // relay reads from then on. It answers with the activity for the one line the case names, and
    // with the far past for the other.
    relay.SetLineActivity([&](const CQVRAcqThread& ch) {
        return &ch == (c.othersLine ? &other : &channel) ? activity : -1e18;
    });
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    modem.Drain();
    ModemSays("\r\nCONNECT 9600\r\n");
    const double connectedAt = now;
    // This time may lie ahead of now, so the relay never sees eight idle seconds before the
    // expected moment, even with traffic at 10.5 s, which is later than the first possible hang-up
    // at 8 s.
    activity = connectedAt + c.activityAfterConnect;

    // Twenty seconds cover the longest case, in which the hang-up is written at 19.5.
    const std::vector<Arrival> arrivals = RunUntil(relay, modem, now, connectedAt + 20);
    ASSERT_EQ(arrivals.size(), 2u) << c.what;
    EXPECT_EQ(arrivals[0].text, "+++");
    EXPECT_NEAR(arrivals[0].at, connectedAt + c.escapeAfterConnect, 1e-9) << c.what;
    EXPECT_EQ(arrivals[1].text, "ATH\r");
    EXPECT_NEAR(arrivals[1].at, connectedAt + c.escapeAfterConnect + 1, 1e-9) << c.what;
}

// CaseName turns the descriptions, which contain blanks and punctuation, into names that
// GoogleTest accepts for a case.
INSTANTIATE_TEST_SUITE_P(
    Relay, IdleHangUp,
    ::testing::Values(IdleCase{"no traffic", -100, false, 8},
                      IdleCase{"traffic 5 s into the call", 5, false, 13},
                      IdleCase{"traffic 10.5 s into the call", 10.5, false, 18.5},
                      IdleCase{"traffic on another channel's line", 5, true, 8}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return CaseName(info.param.what); });

TEST_F(ModemRelayTest, TrafficKeepsACallUpForAsLongAsItFlows) {
    ModemRelay::PortOptions options;
    // One second longer than the gap between bytes below, so the limit is approached in each round
    // but not reached.
    options.hangupAfterSecs = 8;
    AddModem(options);
    double activity = -1e18;
    relay.SetLineActivity([&](const CQVRAcqThread&) { return activity; });
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    modem.Drain();
    ModemSays("\r\nCONNECT 9600\r\n");
    const double connectedAt = now;
    // A byte every 7 s for a minute: the call is never cut mid-exchange.
    while (now < connectedAt + 60) {
        // Renews the activity at the start of a round; by the end of it the line has been quiet
        // for 7 of the allowed 8 seconds. Nine rounds pass the minute, ending at 63 s.
        activity = now;
        EXPECT_TRUE(RunUntil(relay, modem, now, now + 7).empty()) << "at " << now - connectedAt;
    }
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Connected);
}

// The channel that dialled is told when a call that had connected ends, whatever ended it,
// and never for a dial that did not connect or a call it did not dial.
class CallEnds : public ModemRelayTest {
protected:
    void SetUp() override {
        // The base must run first, since it adds the modem port that Connect dials on.
        ModemRelayTest::SetUp();
        // Keeps each report in order, so a test can check both who was told and how many times.
        relay.SetCallEndReport([this](const CQVRAcqThread& ch) { told.push_back(&ch); });
    }
    void Connect() {
        ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
        modem.Drain();
        ModemSays("\r\nCONNECT 9600\r\n");
        // Also a precondition on the caller: a test that connects twice has to clear told in
        // between.
        ASSERT_TRUE(told.empty()) << "a call that is up is not ended";
    }
    std::vector<const CQVRAcqThread*> told;
};

// A hang-up by the relay produces two reports: the first at 8 s, when the escape is written and
// the guard time starts, the second at 9 s, when "ATH" has gone out and the call is down. A
// receiver has to cope with being told twice for one call.
TEST_F(CallEnds, TheRelaysOwnHangUpIsToldWhenItBeginsAndWhenTheCallIsDown) {
    ModemRelay::PortOptions options;
    options.hangupAfterSecs = 8;
    AddModem(options);
    Connect();
    const double connectedAt = now;
    RunUntil(relay, modem, now, connectedAt + 8);
    EXPECT_EQ(told, std::vector<const CQVRAcqThread*>{&channel}) << "told as it begins";
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::GuardAfter);
    RunUntil(relay, modem, now, connectedAt + 9);
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
    EXPECT_EQ(told, (std::vector<const CQVRAcqThread*>{&channel, &channel}));
    RunUntil(relay, modem, now, connectedAt + 30);
    EXPECT_EQ(told.size(), 2u) << "once down, nothing more";
}

TEST_F(CallEnds, TheModemsEndOfTheCallIsTold) {
    for (const char* code : {"NO CARRIER", "BUSY", "NO ANSWER"}) {
        // Connect asserts that told is empty, so the report of the previous code must go first.
        told.clear();
        Connect();
        ModemSays(std::string("\r\n") + code + "\r\n");
        EXPECT_EQ(told, std::vector<const CQVRAcqThread*>{&channel}) << code;
    }
}

TEST_F(CallEnds, TheLostModemPortIsTold) {
    Connect();
    modem.CloseMaster();
    // The loss is found by Service, and it ends the call just as a result code would: one report
    // for the dialler.
    relay.Service();
    EXPECT_EQ(told, std::vector<const CQVRAcqThread*>{&channel});
}

TEST_F(CallEnds, VoiceDialAnsweredWithOkIsACallToo) {
    // The semicolon makes this a voice dial, which a modem answers with OK instead of CONNECT. The
    // OK has to count as the connection, or the later NO CARRIER would look like a failed dial and
    // go unreported.
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATD123;\r"), 0);
    ModemSays("\r\nOK\r\n");
    ModemSays("\r\nNO CARRIER\r\n");
    EXPECT_EQ(told, std::vector<const CQVRAcqThread*>{&channel});
}

TEST_F(CallEnds, DialsThatNeverConnectedAndCallsNobodyDialledAreNotTold) {
    ModemRelay::PortOptions options;
    options.dialTimeoutSecs = 5;
    options.hangupAfterSecs = 5;
    AddModem(options);
    for (const char* code : {"BUSY", "NO CARRIER", "NO DIALTONE", "ERROR"}) {
        ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0) << code;
        ModemSays(std::string("\r\n") + code + "\r\n");
    }
    // A dial with no result at all, ended by the relay.
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    // With a limit of 5 s the escape falls at 5 and the hang-up at 6, so 8 s leave the modem idle
    // again, though no call ever stood.
    RunUntil(relay, modem, now, now + 8);
    ASSERT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
    // An incoming call the modem answered on its own, hung up by the relay.
    ModemSays("\r\nCONNECT 9600\r\n");
    // Connected without a dial from here: there is a call to hang up but no channel to tell about
    // it.
    ASSERT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Connected);
    RunUntil(relay, modem, now, now + 8);
    ASSERT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
    EXPECT_TRUE(told.empty());
}

TEST_F(CallEnds, AForgottenChannelIsNotTold) {
    Connect();
    // The first round, told and then cleared, shows that the channel had been a dialler before.
    // Forgetting it in the second round must silence the report for the call that is still up.
    ModemSays("\r\nNO CARRIER\r\n");
    told.clear();
    Connect();
    relay.ForgetChannel(channel);
    ModemSays("\r\nNO CARRIER\r\n");
    EXPECT_TRUE(told.empty());
}

// A modem published under a symbolic link on modem port 1 that can be pulled and put back:
// the link first names one pty, then nothing, then another.
class RepluggedModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first.ok() && second.ok());
        // mkdtemp replaces the X characters in place, which is why dir is a writable array and not
        // a pointer to a literal.
        ASSERT_NE(mkdtemp(dir), nullptr);
        link = std::string(dir) + "/modem";
        ASSERT_EQ(symlink(first.slavePath().c_str(), link.c_str()), 0);
        // The port is given the link and not the pty behind it, so each open follows the link to
        // whatever it names at that moment.
        relay.AddPort(1, std::make_unique<PosixSerialPort>(link, SerialSettings()), {});
    }
    void TearDown() override {
        // The link has to go before rmdir, which removes just empty directories. If a test has
        // already pulled the link, unlink fails and changes nothing.
        unlink(link.c_str());
        rmdir(dir);
    }
    // The first modem goes away and its device with it.
    void PullFirst() {
        first.CloseMaster();
        // Lets the relay notice the lost device before the link is removed, so that an open port
        // is closed as lost.
        relay.Service();
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
    void PutBackSecond() { ASSERT_EQ(symlink(second.slavePath().c_str(), link.c_str()), 0); }

    PseudoTerminal first;
    PseudoTerminal second;
    char dir[sizeof "/tmp/qvr_relay_XXXXXX"] = "/tmp/qvr_relay_XXXXXX";
    std::string link;
    // Stands still unless a test moves it: a failed open is tried again a second later.
    double now = 0;
    RecordingSink sink;
    ModemRelay relay{&sink, [this] { return now; }};
    CQVRAcqThread channel;
};

TEST_F(RepluggedModemTest, ReopensTheModemPortAfterItCameBack) {
    ASSERT_EQ(relay.AddRelayString(channel, 1, "ATZ\r"), 0);
    PullFirst();
    PutBackSecond();
    // Taken at once although now has not moved: the one-second wait follows a failed open, and
    // losing an open port is not one.
    EXPECT_EQ(relay.AddRelayString(channel, 1, "ATDT5\r"), 0);
    EXPECT_EQ(second.Receive(6), "ATDT5\r");
}

TEST_F(RepluggedModemTest, AnOutageIsToldOnceWhenItStartsAndOnceWhenItEnds) {
    RecordingPortEvents events;
    relay.SetPortEventSink(&events);
    ASSERT_EQ(relay.AddRelayString(channel, 1, "ATZ\r"), 0);
    EXPECT_TRUE(events.Events().empty());

    PullFirst();
    // Each round offers a dial and runs Service while nothing is there; six occasions to report
    // must still give a single Lost event.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(relay.AddRelayString(channel, 1, "ATDT5\r"), 1);
        relay.Service();
    }
    std::vector<PortEvent> told = events.Events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, PortEvent::Kind::Lost);
    EXPECT_EQ(told[0].of, PortEvent::Of::ModemPort);
    // A modem port belongs to the relay and not to a channel, so the event names the port number
    // and device alone.
    EXPECT_EQ(told[0].channel, nullptr);
    EXPECT_EQ(told[0].port, 1);
    EXPECT_EQ(told[0].device, link);
    // rfind with position 0 matches at the start alone, so this tests for a prefix and leaves the
    // rest of the reason free.
    EXPECT_EQ(told[0].reason.rfind("device gone", 0), 0u) << told[0].reason;

    PutBackSecond();
    // The open failed at time 0, so one second must pass before the relay tries again and finds
    // the second modem.
    now += 1;
    EXPECT_EQ(relay.AddRelayString(channel, 1, "ATDT5\r"), 0);
    told = events.Events();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].kind, PortEvent::Kind::Reopened);
    EXPECT_EQ(told[1].of, PortEvent::Of::ModemPort);
    EXPECT_EQ(told[1].port, 1);
    EXPECT_EQ(told[1].device, link);
    EXPECT_EQ(told[1].reason, "");
}

TEST_F(RepluggedModemTest, AModemPortNeverOpenIsNotPresentThenOpened) {
    RecordingPortEvents events;
    relay.SetPortEventSink(&events);
    // Nothing has been sent yet, so the port was never open when the modem goes away. The outage
    // is therefore NotPresent and not Lost, and its end is Opened and not Reopened.
    PullFirst();
    EXPECT_EQ(relay.AddRelayString(channel, 1, "ATZ\r"), 1);
    relay.Service();
    std::vector<PortEvent> told = events.Events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, PortEvent::Kind::NotPresent);
    EXPECT_EQ(told[0].device, link);
    EXPECT_EQ(told[0].reason.rfind("no such device", 0), 0u) << told[0].reason;

    PutBackSecond();
    now += 1;
    EXPECT_EQ(relay.AddRelayString(channel, 1, "ATZ\r"), 0);
    told = events.Events();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].kind, PortEvent::Kind::Opened);
    EXPECT_EQ(told[1].device, link);
}

// A dial offered while the modem port waits for its next open attempt is not taken; offered
// again once the attempt is due, it reaches the modem that came back. The attempts themselves
// come no more often than once a second, however often a dial is offered.
TEST_F(RepluggedModemTest, ADialOfferedWhileTheReopenWaitsIsTakenOnceItIsDue) {
    RecordingPortEvents events;
    relay.SetPortEventSink(&events);
    ASSERT_EQ(relay.AddRelayString(channel, 1, "ATZ\r"), 0);
    PullFirst();
    EXPECT_EQ(relay.AddRelayString(channel, 1, "ATDT5\r"), 1);  // tried: nothing there
    PutBackSecond();
    for (double at : {0.0, 0.5, 0.999}) {
        now = at;
        EXPECT_EQ(relay.AddRelayString(channel, 1, "ATDT5\r"), 1) << "at " << at;
    }
    // None of the refused offers was stored: the modem that is now behind the link has received
    // nothing.
    EXPECT_EQ(second.Drain(), "");
    EXPECT_EQ(events.Events().size(), 1u) << "the modem is back but not tried yet";

    now = 1.0;
    EXPECT_EQ(relay.AddRelayString(channel, 1, "ATDT5\r"), 0);
    // Just the offer made at the due time arrives, once, and not the four refused before it.
    EXPECT_EQ(second.Receive(6), "ATDT5\r");
    EXPECT_EQ(relay.StateOf(1), ModemRelay::CallState::Dialling);
    EXPECT_EQ(events.ReopenedCount(), 1);
}

// A port number the relay does not have stays "no such port" whatever the reopen policy.
TEST_F(RepluggedModemTest, AnUnknownPortIsNoSuchPortEvenWhileAReopenWaits) {
    PullFirst();
    EXPECT_EQ(relay.AddRelayString(channel, 1, "ATDT5\r"), 1);
    // The unknown number is recognised before any reopen wait is considered. A caller can then
    // tell a wrong configuration, -1, from a port worth trying again, 1.
    EXPECT_EQ(relay.AddRelayString(channel, 2, "ATDT5\r"), -1);
}

TEST_F(ModemRelayTest, TheLogSinkIsCalledWithoutTheRelayLocked) {
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    // Set by the sink's callback during Service; it stays false if no line was reported or the
    // port was not found.
    bool answered = false;
    // A sink that asks the relay something would dead-lock if the relay held its lock.
    sink.onReport = [&] { answered = relay.HasPort(kModemPort); };
    ModemSays("\r\nBUSY\r\n");
    EXPECT_TRUE(answered);
}

TEST_F(ModemRelayTest, ForgottenChannelGetsNoMoreLines) {
    ASSERT_EQ(relay.AddRelayString(channel, kModemPort, "ATDT123\r"), 0);
    // Forgetting the channel drops the receiver of the lines, not the dial: the result code is
    // still counted and still frees the modem.
    relay.ForgetChannel(channel);
    ModemSays("\r\nBUSY\r\n");
    EXPECT_TRUE(sink.Lines().empty());
    EXPECT_EQ(relay.CountersOf(kModemPort).resultCodes, 1u);
    EXPECT_EQ(relay.StateOf(kModemPort), ModemRelay::CallState::Idle);
}

TEST_F(ModemRelayTest, DialsFromSeveralThreadsGetExactlyOneAcceptance) {
    // Starts at -2, which no call returns, so a thread that failed to store its result is noticed.
    // Each thread writes its own element, so the vector needs no lock.
    std::vector<int> results(8, -2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back(
            [&, i] { results[i] = relay.AddRelayString(channel, kModemPort, "ATDT123\r"); });
    }
    // Service runs alongside the dials, so the check and the claim of the modem must be one step
    // under the relay's lock, against other dials and against servicing alike.
    std::thread servicing([&] {
        for (int i = 0; i < 20; ++i) {
            relay.Service();
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    servicing.join();
    int accepted = 0;
    for (int r : results) {
        EXPECT_TRUE(r == 0 || r == 1);
        // The comparison yields 0 or 1 and so counts the accepted dials.
        accepted += r == 0;
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(modem.Receive(8), "ATDT123\r");
    // Nothing is left after the first eight bytes, so the seven refused dials wrote nothing, not
    // even part of a text.
    EXPECT_EQ(modem.Drain(), "");
}

}  // namespace
