// The demo's own logic: reading the runner's outcome events and the simulator's summary
// lines, holding them against the scenario, and the configuration and the commands it sends
// agreeing with that scenario.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "DemoNarrator.h"
#include "DemoScenario.h"
#include "DemoSummary.h"
#include "config/RunnerConfig.h"
#include "control/ControlRequest.h"
#include "tests/support/LoadedConfig.h"

namespace qvr::runner {
namespace {

// Checks the demo's text handling and bookkeeping on hand-written input, without starting a runner
// or a simulator. The parser tests turn single lines into fields. The comparison tests build a
// DemoObservations by hand and hold it against TheDemoScenario, the same plan the configuration
// test uses to check the commands sent. Tests with many inputs walk a table and name the row in
// the failure message. The narration tests need care with order, because a narrator remembers what
// it has already explained.
struct OutcomeCase {
    const char* line;
    int id;
    int rtu;
    const char* channel;
    const char* outcome;
    int attempts;
    int failed;
    long long dueToAnswer;  // -1: none
};

TEST(DemoOutcomeEvent, ReadsEveryOutcomeEvent) {
    // The rows differ in how the times are given. The first is due at 03:04:05 and answered at
    // 03:04:17, which gives 12; counting from the sent time would give 11. The others have a null
    // answer, two null times, or no time fields at all, and must still be read as outcomes.
    const OutcomeCase cases[] = {
        {R"({"event":"outcome","time":"2026-01-02 03:04:17","id":1,"rtu":7,"channel":"direct",)"
         R"("outcome":"answered","attempts":1,"failures":0,"source":"x",)"
         R"("due":"2026-01-02 03:04:05","sent":"2026-01-02 03:04:06",)"
         R"("answered":"2026-01-02 03:04:17"})",
         1, 7, "direct", "answered", 1, 0, 12},
        {R"({"event":"outcome","id":5,"rtu":4,"channel":"dial","outcome":"unanswered",)"
         R"("attempts":1,"failures":0,"due":"2026-01-02 03:04:05","answered":null})",
         5, 4, "dial", "unanswered", 1, 0, -1},
        {R"({"event":"outcome","id":2,"rtu":1,"channel":"a b","outcome":"given up",)"
         R"("attempts":3,"failures":3,"due":null,"answered":null})",
         2, 1, "a b", "given up", 3, 3, -1},
        {R"({"event":"outcome","id":4,"rtu":1,"channel":"direct","outcome":"removed empty",)"
         R"("attempts":0,"failures":0})",
         4, 1, "direct", "removed empty", 0, 0, -1},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = OutcomeOfEvent(c.line);
        // An assertion rather than an expectation, because the lines below dereference the
        // optional.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->id, c.id);
        EXPECT_EQ(r->rtu, c.rtu);
        EXPECT_EQ(r->channel, c.channel);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(r->attempts, c.attempts);
        EXPECT_EQ(r->failed, c.failed);
        // An absent duration becomes -1 here, so one integer column can also stand for "none"; a
        // real duration of 0 would stay distinct from it.
        EXPECT_EQ(r->dueToAnswerSecs.value_or(-1), c.dueToAnswer);
    }
}

// Each line comes close to an outcome event in one way: a reply with an id, a reply that merely
// contains the word outcome, an event of another kind, an outcome whose id is text, and the plain
// sentence printed at exit. A match on the word alone would let some of them through.
TEST(DemoOutcomeEvent, IgnoresWhatIsNoOutcomeEvent) {
    for (const char* line : {
             R"({"ok":true,"id":1})",
             R"({"ok":true,"watching":["outcome"]})",
             R"({"event":"frame","rtu":7,"payload":"4F 4B"})",
             R"({"event":"outcome","id":"one","rtu":7})",
             "x qvrhost: at exit: command 1 (RTU 7, channel direct): answered, 1 attempt(s), 0 "
             "failed",
         }) {
        EXPECT_FALSE(OutcomeOfEvent(line).has_value()) << line;
    }
}

TEST(DemoSimSummary, TakesTheRtuAndItsAcknowledgements) {
    // The acks field stands between others, so it has to be found by its name and not by its place
    // at the end.
    const auto r = ParseSimSummaryLine(
        "SUMMARY rtu=3 received=1 answered=1 dropped=0 garbled=0 acks=2 wakeups=0 ignored=0 "
        "dials=1 unsolicited=1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rtu, 3);
    EXPECT_EQ(r->acks, 2);
    // The refusals cover a summary without acks, a progress line that carries the same two numbers
    // in another form, and an RTU number that is not numeric.
    EXPECT_FALSE(ParseSimSummaryLine("SUMMARY rtu=3 received=1").has_value());
    EXPECT_FALSE(ParseSimSummaryLine("RTU 3 acknowledgement, 2 so far").has_value());
    EXPECT_FALSE(ParseSimSummaryLine("SUMMARY rtu=x acks=2").has_value());
}

// What a run in which everything happened as planned reports.
DemoObservations AsPlanned(const DemoScenario& s) {
    DemoObservations seen;
    for (const DemoCommandPlan& c : s.commands) {
        ReportedOutcome r;
        r.id = c.id;
        r.rtu = c.rtu;
        r.channel = c.channel;
        r.outcome = c.expectedOutcome;
        r.attempts = c.expectedAttempts;
        // Keyed by command id, so a test can spoil one command by its number. The failed count and
        // the duration keep their initial values, and the comparison must accept those as planned.
        seen.outcomes[c.id] = r;
    }
    for (const DemoRtuPlan& r : s.rtus) {
        seen.acks[r.id] = r.expectedAcks;
    }
    return seen;
}

TEST(DemoComparison, PassesOnlyWhatWentAsPlanned) {
    const DemoScenario& s = TheDemoScenario();
    // The unspoiled run comes first: if it already showed a difference, the count of one expected
    // for each fault below would prove nothing.
    EXPECT_TRUE(CompareWithScenario(s, AsPlanned(s)).empty());

    struct Fault {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing; one
        // with a capture would not convert.
        void (*apply)(DemoObservations&);
        const char* named;  // the difference reported names this
    };
    // Changing an entry and erasing it are separate cases: a wrong value must be reported with
    // what was seen, as in "acknowledgements: 1", while an absent entry must read MISSING and not
    // pass as a zero.
    const Fault faults[] = {
        {"an answered command ends unanswered",
         [](DemoObservations& o) { o.outcomes[1].outcome = "unanswered"; }, "command 1:"},
        {"a command is missing from the exit report",
         [](DemoObservations& o) { o.outcomes.erase(6); }, "command 6: MISSING"},
        {"a command was sent twice", [](DemoObservations& o) { o.outcomes[2].attempts = 2; },
         "command 2:"},
        {"a command failed once", [](DemoObservations& o) { o.outcomes[3].failed = 1; },
         "command 3:"},
        {"an acknowledgement did not arrive", [](DemoObservations& o) { o.acks[2] = 1; },
         "RTU 2 acknowledgements: 1"},
        {"a simulator gave no summary", [](DemoObservations& o) { o.acks.erase(4); },
         "RTU 4 acknowledgements: MISSING"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        // A fresh planned run for every fault, so that the faults do not add up and hide which one
        // caused a difference.
        DemoObservations seen = AsPlanned(s);
        f.apply(seen);
        const auto differences = CompareWithScenario(s, seen);
        // Exactly one difference: a fault must neither go unnoticed nor be reported against a
        // second command or RTU. It also guards the index below.
        ASSERT_EQ(differences.size(), 1u);
        EXPECT_NE(differences[0].find(f.named), std::string::npos) << differences[0];
    }
}

TEST(DemoComparison, TableMarksTheRowThatDiffers) {
    const DemoScenario& s = TheDemoScenario();
    DemoObservations seen = AsPlanned(s);
    seen.outcomes[5].outcome = "given up";
    const std::string table = FormatSummary(s, seen);
    // The searched text includes the padding: "given up" fills 15 characters, the attempts 10 and
    // the dash 13. Changing a column width therefore breaks this test even when the verdict is
    // right.
    EXPECT_NE(table.find("given up       1         -            DIFFERS: expected unanswered"),
              std::string::npos)
        << table;
}

TEST(DemoConfiguration, LoadsAndAgreesWithTheScenario) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char dir[] = "/tmp/qvr-demo-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/demo.toml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(path) << DemoConfigText(dir);
    RunnerConfig config;
    std::string error;
    // The result is kept and asserted only after the clean-up, since a failed assertion returns at
    // once and would leave the directory behind. The file goes first because rmdir removes only an
    // empty directory.
    const bool loaded = LoadConfigInto(path, config, error);
    std::remove(path.c_str());
    rmdir(dir);
    ASSERT_TRUE(loaded) << error;

    const DemoScenario& s = TheDemoScenario();
    EXPECT_TRUE(config.commands.empty()) << "the demo sends its commands over the socket";
    ASSERT_EQ(TheDemoCommands().size(), s.commands.size());
    for (const DemoCommandPlan& plan : s.commands) {
        SCOPED_TRACE("command " + std::to_string(plan.id));
        // The request is found by position: ids count from 1 in the order of the list, so command
        // 6 is element 5. Reordering the commands without renumbering the plan breaks this.
        const Result<ControlRequest> read =
            ParseControlRequest(TheDemoCommands()[static_cast<std::size_t>(plan.id - 1)].request);
        ASSERT_TRUE(read.ok()) << read.error();
        const ControlRequest& request = read.value();
        ASSERT_EQ(request.type, RequestType::Send);
        const CommandConfig& c = request.command;
        EXPECT_EQ(c.rtu, plan.rtu);
        const int channel = config.ChannelOfRtu(c.rtu);
        // Checked before the cast below, which would turn a negative index into a huge one.
        ASSERT_GE(channel, 0);
        const ChannelConfig& ch = config.channels[static_cast<std::size_t>(channel)];
        EXPECT_EQ(ch.name, plan.channel);
        // Comparing two truth values checks both directions: a dial command needs a channel with a
        // dial port, and a direct one must not have it. The next check ties a negative param to
        // "removed empty" in the same way.
        EXPECT_EQ(ch.DialPort() >= 0, plan.mode == "dial");
        EXPECT_EQ(c.param < 0, plan.expectedOutcome == "removed empty");
    }
    EXPECT_EQ(config.rtus.size(), s.rtus.size());
}

TEST(DemoNarration, ExplainsTheFirstLineOfEachKindOnly) {
    DemoNarrator narrator;
    const std::string wake = "2026-01-02 03:04:05 direct: send wakeup stream";
    const std::string first = narrator.Narrate(DemoOrigin::HostLog, "host", wake);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The origin is padded to 11 characters before the line begins.
    EXPECT_EQ(first.rfind("host       " + wake + "\n", 0), 0u) << first;
    EXPECT_NE(first.find("| Direct mode"), std::string::npos) << first;
    // The same narrator is given the same line again, and now the output must be the line alone.
    EXPECT_EQ(narrator.Narrate(DemoOrigin::HostLog, "host", wake), "host       " + wake + "\n");
}

TEST(DemoNarration, TellsTheKindsOfLineApart) {
    struct Case {
        DemoOrigin origin;
        const char* line;
        const char* kind;
    };
    // Several rows are near twins: the same frame with and without the failure ending, and the
    // command sentence with and without "at exit:". An empty kind means the line is not
    // recognised. In the escaped texts the character after the last escape must not be a hex
    // digit, or it would become part of the escape.
    const Case cases[] = {
        {DemoOrigin::HostLog, "2026-01-02 03:04:05 direct: 01 00", "frame-out"},
        {DemoOrigin::HostLog, "2026-01-02 03:04:05 RTU 7: 4F 4B", "rtu-frame-in"},
        {DemoOrigin::HostLog, "2026-01-02 03:04:05 RTU 7: LINK command 1", "rtu-command"},
        // "开始拨号...555" and "01 00...失败!" as the runner prints them, in UTF-8
        {DemoOrigin::HostLog,
         "2026-01-02 03:04:05 dial: \xE5\xBC\x80\xE5\xA7\x8B\xE6\x8B\xA8\xE5\x8F\xB7...555",
         "dial-started"},
        {DemoOrigin::HostLog, "2026-01-02 03:04:05 direct: 01 00...\xE5\xA4\xB1\xE8\xB4\xA5!",
         "write-failed"},
        {DemoOrigin::HostLog, "2026-01-02 03:04:05 dial: BUSY", "modem-busy"},
        {DemoOrigin::HostLog, "2026-01-02 03:04:05 dial: CONNECT 9600", "modem-connect"},
        {DemoOrigin::HostLog, "not a log line", ""},
        {DemoOrigin::HostRunner,
         "x qvrhost: at exit: command 1 (RTU 1, channel direct): answered, 1 attempt(s), 0 "
         "failed",
         "at-exit"},
        {DemoOrigin::HostRunner,
         "x qvrhost: command 1 (RTU 1, channel direct): answered, 1 attempt(s), 0 failed",
         "settled"},
        {DemoOrigin::HostRunner,
         "x qvrhost: command 1 (RTU 1, channel direct) submitted by control socket (uid 0, gid "
         "0, pid 7)",
         "submitted"},
        {DemoOrigin::HostRunner, "x qvrhost: control socket /tmp/d/control.sock", "control-socket"},
        {DemoOrigin::Simulator, "RX link junk 10 7F 01", "sim-rx-junk"},
        {DemoOrigin::Simulator, "RX link 10 01 01 01 2F 06 10 03", "sim-rx-link"},
        {DemoOrigin::Simulator, "RTU 3 connected by dial, sends a frame", "sim-connected"},
        {DemoOrigin::Simulator, "RTU 4 asleep: frame ignored", "sim-asleep"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KindOfLine(c.origin, c.line), c.kind) << c.line;
        // Every recognised kind needs an explanation; the unrecognised line has none to look up.
        if (*c.kind) {
            EXPECT_FALSE(ExplainKind(c.kind).empty()) << c.kind;
        }
    }
}

}  // namespace
}  // namespace qvr::runner
