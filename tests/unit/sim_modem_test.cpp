// The simulated dial modem: AT command lines, dial results, the escape sequence.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/ModemEmulator.h"

namespace qvr::sim {
namespace {

// Drives a ModemEmulator with command lines and escape sequences and checks its replies, the
// numbers dialled and whether it is online. Time is a number of seconds handed to Feed and Tick,
// so no test waits and a deadline can be hit exactly. The fixture's dial callback plays the
// telephone network: it logs each number and looks up the outcome in a table. Feed and Tick return
// lists of events, from which Replies and Connected each pick one kind.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The silence the modem asks for around "+++" when its guard time is 1 s.
constexpr double kGuard = 1.0 * ModemEmulator::kGuardTolerance;

// Joins the reply bytes of the whole list, so the comparison does not depend on how many events
// carry them. An empty result means the modem said nothing.
std::string Replies(const std::vector<ModemEvent>& events) {
    std::string text;
    for (const ModemEvent& event : events) {
        if (event.kind == ModemEvent::Kind::kReply) {
            text.append(event.bytes.begin(), event.bytes.end());
        }
    }
    return text;
}

std::vector<std::string> Connected(const std::vector<ModemEvent>& events) {
    std::vector<std::string> numbers;
    for (const ModemEvent& event : events) {
        if (event.kind == ModemEvent::Kind::kConnected) {
            numbers.push_back(event.number);
        }
    }
    return numbers;
}

class SimModemTest : public ::testing::Test {
protected:
    // The callback captures this, so the modem must not outlive the fixture. With the default dial
    // delay of 0 the dial result comes out of the same Feed call as the command.
    ModemEmulator MakeModem(double guard = 1.0, double dialDelay = 0.0) {
        return ModemEmulator(
            [this](const std::string& number) {
                dialled.push_back(number);
                const auto it = answers.find(number);
                // A number without an entry, such as 999, ends like a call nobody answers.
                return it == answers.end() ? DialAnswer::kNoCarrier : it->second;
            },
            guard, dialDelay);
    }

    std::map<std::string, DialAnswer> answers = {
        {"123", DialAnswer::kConnect}, {"555", DialAnswer::kBusy}, {"666", DialAnswer::kNoCarrier}};
    std::vector<std::string> dialled;
};

struct CommandCase {
    const char* input;
    const char* replies;
    std::vector<std::string> connected;
};

TEST_F(SimModemTest, AnswersCommandLines) {
    const std::vector<CommandCase> cases = {
        {"AT\r", "\r\nOK\r\n", {}},
        {"ATZ\r", "\r\nOK\r\n", {}},
        {"ATE0V1\r", "\r\nOK\r\n", {}},
        {"at\r", "\r\nOK\r\n", {}},
        {"ATDT123\r", "\r\nCONNECT 9600\r\n", {"123"}},
        {"ATD123;\r", "\r\nCONNECT 9600\r\n", {"123"}},
        {"atdt 1 2 3\r", "\r\nCONNECT 9600\r\n", {"123"}},
        {"ATDT555\r", "\r\nBUSY\r\n", {}},
        {"ATD555;\r", "\r\nBUSY\r\n", {}},
        {"ATDT666\r", "\r\nNO CARRIER\r\n", {}},
        {"ATDT999\r", "\r\nNO CARRIER\r\n", {}},
        {"ATH\r", "\r\nOK\r\n", {}},
        {"ATO\r", "\r\nNO CARRIER\r\n", {}},
        {"\nAT\r", "\r\nOK\r\n", {}},
        {"xyAT\r", "\r\nOK\r\n", {}},  // what stands before the prefix is not a command
        {"HELLO\r", "", {}},           // no prefix: a modem says nothing
        {"\r", "", {}},
        {"AT", "", {}},  // no CR yet
    };
    for (const CommandCase& c : cases) {
        // Each row gets a new modem, because a row that connects leaves its modem online, where
        // the next line would be taken as data.
        ModemEmulator modem = MakeModem();
        const std::vector<ModemEvent> events = modem.Feed(Text(c.input), 0.0);
        EXPECT_EQ(Replies(events), c.replies) << c.input;
        EXPECT_EQ(Connected(events), c.connected) << c.input;
    }
}

TEST_F(SimModemTest, ReportsEachLineReceived) {
    ModemEmulator modem = MakeModem();
    const std::vector<ModemEvent> events = modem.Feed(Text("ATDT123\r"), 0.0);
    ASSERT_FALSE(events.empty());
    // The line is reported ahead of the dial result and still has its CR.
    EXPECT_EQ(events[0].kind, ModemEvent::Kind::kLine);
    EXPECT_EQ(events[0].bytes, Text("ATDT123\r"));
    EXPECT_EQ(dialled, std::vector<std::string>{"123"});
}

TEST_F(SimModemTest, LineSplitAtEveryPositionGivesOneAnswer) {
    const std::string input = "ATD123;\r";
    // The line has 8 bytes, so at cut 0 the first Feed is empty and at cut 8 the second one is; in
    // both cases the answer must come exactly once.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        ModemEmulator modem = MakeModem();
        std::vector<ModemEvent> events = modem.Feed(Text(input.substr(0, cut)), 0.0);
        const std::vector<ModemEvent> rest = modem.Feed(Text(input.substr(cut)), 0.0);
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_EQ(Replies(events), "\r\nCONNECT 9600\r\n") << "cut at " << cut;
        EXPECT_EQ(Connected(events), std::vector<std::string>{"123"}) << "cut at " << cut;
    }
}

TEST_F(SimModemTest, OverlongLineIsRefused) {
    ModemEmulator modem = MakeModem();
    // The two letters before the filler take the line over kMaxLineBytes whether or not the CR is
    // counted.
    const std::string line = "AT" + std::string(ModemEmulator::kMaxLineBytes, 'S') + "\r";
    EXPECT_EQ(Replies(modem.Feed(Text(line), 0.0)), "\r\nERROR\r\n");
    // The refused line must leave nothing behind that spoils the next command.
    EXPECT_EQ(Replies(modem.Feed(Text("AT\r"), 0.0)), "\r\nOK\r\n");
}

TEST_F(SimModemTest, OnlineBytesAreDataUntilTheEscape) {
    ModemEmulator modem = MakeModem(1.0);
    modem.Feed(Text("ATDT123\r"), 0.0);
    ASSERT_TRUE(modem.Online());
    EXPECT_EQ(Replies(modem.Feed(Text("AT\r"), 0.5)), "");

    // The last data came at 0.5, so 1.5 s of silence lie before the pluses. Nothing is returned
    // yet, since the silence after them is still to be awaited.
    EXPECT_TRUE(modem.Feed(Text("+++"), 2.0).empty());
    const double guardEnd = 2.0 + kGuard;
    // The comparison is exact, so the deadline must be the time of the pluses plus kGuard and
    // nothing more.
    EXPECT_EQ(modem.NextDeadline(), std::optional<double>(guardEnd));
    EXPECT_TRUE(modem.Tick(guardEnd - 0.01).empty());
    EXPECT_EQ(Replies(modem.Tick(guardEnd)), "\r\nOK\r\n");
    // The escape only returns the modem to command mode. The call stays up until ATH ends it.
    EXPECT_FALSE(modem.Online());
    EXPECT_TRUE(modem.CallUp());

    const std::vector<ModemEvent> hangUp = modem.Feed(Text("ATH\r"), 4.0);
    EXPECT_EQ(Replies(hangUp), "\r\nOK\r\n");
    EXPECT_FALSE(modem.CallUp());
}

TEST_F(SimModemTest, EscapeNeedsSilenceBeforeAndAfter) {
    {
        ModemEmulator modem = MakeModem(1.0);
        modem.Feed(Text("ATDT123\r"), 0.0);
        modem.Feed(Text("x"), 5.0);
        modem.Feed(Text("+++"), 5.5);  // only half a guard time after the data
        // 10.0 is far beyond the end of the guard time, so a missing OK cannot be due to asking
        // too early.
        EXPECT_EQ(Replies(modem.Tick(10.0)), "");
        EXPECT_TRUE(modem.Online());
    }
    {
        ModemEmulator modem = MakeModem(1.0);
        modem.Feed(Text("ATDT123\r"), 0.0);
        modem.Feed(Text("+++"), 5.0);
        modem.Feed(Text("x"), 5.5);  // the silence after is broken
        EXPECT_EQ(Replies(modem.Tick(10.0)), "");
        EXPECT_TRUE(modem.Online());
    }
    {
        ModemEmulator modem = MakeModem(1.0);
        modem.Feed(Text("ATDT123\r"), 0.0);
        modem.Feed(Text("+"), 5.0);  // pluses in separate writes still count
        modem.Feed(Text("+"), 5.1);
        modem.Feed(Text("+"), 5.2);
        // The silence is counted from the last plus at 5.2, not from the first at 5.0.
        EXPECT_EQ(Replies(modem.Tick(5.2 + kGuard)), "\r\nOK\r\n");
    }
}

TEST_F(SimModemTest, EscapeThenHangUpAsARelaySendsThem) {
    ModemEmulator modem = MakeModem(1.0);
    // A terminal keeping exactly one guard time on its own clock, the bytes a little late.
    modem.Feed(Text("ATD123;\r"), 0.004);
    // Only 0.996 s have passed since the dial line, slightly less than the guard time of 1 s, and
    // the escape must still be recognised.
    modem.Feed(Text("+++"), 1.0);
    EXPECT_EQ(Replies(modem.Tick(2.0)), "\r\nOK\r\n");
    EXPECT_EQ(Replies(modem.Feed(Text("ATH\r"), 2.0)), "\r\nOK\r\n");
    EXPECT_EQ(Replies(modem.Feed(Text("ATDT555\r"), 3.0)), "\r\nBUSY\r\n");
}

TEST_F(SimModemTest, EscapeInCommandModeIsAnsweredAndDoesNotSpoilTheNextLine) {
    ModemEmulator modem = MakeModem(1.0);
    // Nothing has been dialled, so the modem is in command mode, and the pluses are answered there
    // too.
    modem.Feed(Text("+++"), 1.0);
    EXPECT_EQ(Replies(modem.Tick(2.0)), "\r\nOK\r\n");
    EXPECT_EQ(Replies(modem.Feed(Text("ATH\r"), 2.5)), "\r\nOK\r\n");
}

TEST_F(SimModemTest, DialResultComesAfterTheDialDelay) {
    ModemEmulator modem = MakeModem(1.0, 2.5);
    EXPECT_EQ(Replies(modem.Feed(Text("ATDT123\r"), 10.0)), "");
    // 10.0 + 2.5 is exact in binary, so the deadline can be compared with 12.5 directly.
    EXPECT_EQ(modem.NextDeadline(), std::optional<double>(12.5));
    EXPECT_TRUE(modem.Tick(12.4).empty());
    const std::vector<ModemEvent> events = modem.Tick(12.5);
    EXPECT_EQ(Replies(events), "\r\nCONNECT 9600\r\n");
    EXPECT_EQ(Connected(events), std::vector<std::string>{"123"});
    // Delivering the result uses up the deadline, and no other one is pending.
    EXPECT_FALSE(modem.NextDeadline().has_value());
}

TEST(SimDialNumber, TakesTheNumberOutOfTheDialString) {
    // A leading T or P, spaces and the closing semicolon are dropped; a string with no digits
    // gives an empty number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"T123", "123"}, {"123;", "123"}, {"P 12 3", "123"}, {"t55", "55"}, {"", ""}, {"T", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(DialNumberOf(c.first), c.second) << c.first;
    }
}

}  // namespace
}  // namespace qvr::sim
