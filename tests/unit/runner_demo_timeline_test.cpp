// The demo's timeline: each command's road rebuilt from the watch's events, the notice when a
// dial starts the connection wait, and colour only when asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DemoScenario.h"
#include "DemoSummary.h"
#include "DemoTimeline.h"

namespace qvr::runner {
namespace {

// Builds watch events as JSON text, feeds them one by one to a DemoTimeline and compares the
// formatted rows with the expected wording. The helpers fix the date, hour and minute, so a test
// gives only seconds, and DemoRun strings them into one complete run that two tests share. Order
// matters, since a dial result or a frame is understood from what came before it. The last tests
// cover the optional colour codes, in the timeline and in the summary table.
std::string At(int secs) {
    char buf[32];
    // Padded to two digits, so 5 becomes 03:04:05; the argument has to stay within 0 to 59 to give
    // a real time.
    std::snprintf(buf, sizeof buf, "2026-01-02 03:04:%02d", secs);
    return buf;
}

std::string Log(int secs, const std::string& channel, const std::string& text) {
    // The text is pasted in without escaping, so a caller must pass it already escaped for JSON.
    return R"({"event":"log","time":")" + At(secs) + R"(","source":")" + channel +
           R"(","channel":")" + channel + R"(","text":")" + text + R"("})";
}

std::string RtuLog(int secs, int rtu, const std::string& text) {
    // Here the source names the RTU while the channel is always "direct", unlike Log, where both
    // are the channel.
    return R"({"event":"log","time":")" + At(secs) + R"(","source":"RTU )" + std::to_string(rtu) +
           R"(","rtu":)" + std::to_string(rtu) + R"(,"channel":"direct","text":")" + text + R"("})";
}

std::string Outcome(int secs, int id, const std::string& outcome, int due, int answered) {
    // The RTU is always 1 and the channel "x", whatever the id. The rows expected later still show
    // RTU 4 on dial for command 5, so those details must come from the scenario, by id. A negative
    // answered gives null, and sent is always null, which leaves the log lines as the source of
    // the frame's time.
    return R"({"event":"outcome","time":")" + At(secs) + R"(","id":)" + std::to_string(id) +
           R"(,"rtu":1,"channel":"x","outcome":")" + outcome + R"(","attempts":1,"failures":0,)" +
           R"("source":"control","due":")" + At(due) + R"(","sent":null,"answered":)" +
           (answered < 0 ? std::string("null") : "\"" + At(answered) + "\"") + "}";
}

std::string Dial(int secs, const std::string& key, const std::string& value) {
    // The key is "text" for what is sent to the modem and "result" for its answer, so one helper
    // makes both halves of a dial.
    return R"({"event":"dial","time":")" + At(secs) + R"(","channel":"dial","port":3,")" + key +
           R"(":")" + value + R"("})";
}

// The demo's own road, as the runner tells it (the times are those of a real run).
std::vector<std::string> DemoRun() {
    // Each frame's text begins with the number of its command, such as 06 00 for command 6.
    // Commands 5 and 6 share the dial channel and overlap: 5 dials first, but its frame follows at
    // second 22, after 6 has been answered.
    return {
        Log(0, "direct", "send wakeup stream"),
        Log(0, "direct", "send wakeup stream"),
        Dial(0, "text", "ATDT204\\r"),
        Dial(1, "result", "BUSY"),
        Dial(1, "text", "ATDT203\\r"),
        Dial(1, "result", "CONNECT 9600"),
        Log(1, "direct", "01 00"),
        RtuLog(1, 1, "LINK command 1"),
        Outcome(1, 1, "answered", 0, 1),
        Log(1, "direct", "02 00"),
        Outcome(1, 2, "answered", 0, 1),
        Log(1, "direct", "03 00"),
        Outcome(1, 3, "answered", 0, 1),
        Outcome(1, 4, "removed empty", 0, -1),
        Log(1, "dial", "06 00"),
        Outcome(1, 6, "answered", 1, 1),
        Log(22, "dial", "05 00"),
        Outcome(25, 5, "unanswered", 0, -1),
    };
}

TEST(DemoTimeline, TellsEachCommandsRoad) {
    DemoTimeline timeline;
    for (const std::string& line : DemoRun()) {
        timeline.Take(line);
    }
    // Unreadable lines come last, so the rows below also show that they disturbed nothing already
    // gathered.
    timeline.Take("not json");
    timeline.Take(R"({"event":"frame","time":"bad"})");
    const std::string text = timeline.Format(TheDemoScenario(), false);
    // Offsets count from 03:04:00. Command 5 dials at 0 and sends at 22, hence the 22 s wait;
    // command 6 dials and sends at 1, hence none.
    const std::vector<std::string> rows = {
        "command 1 (RTU 1, direct): due +0 s, wake-up +0 s, ACTIVE wait 1 s, frame +1 s, "
        "reply and acknowledgement +1 s: answered",
        "command 2 (RTU 2, direct): due +0 s, wake-up +0 s, ACTIVE wait 1 s, frame +1 s, "
        "reply and acknowledgement +1 s: answered",
        // Both wake-up streams went to commands 1 and 2: 3 went out without one.
        "command 3 (RTU 2, direct): due +0 s, no wake-up (the RTU was in contact), frame +1 s, "
        "reply and acknowledgement +1 s: answered",
        "command 4 (RTU 1, direct): due +0 s, no frame: removed empty",
        // The dial of 204 is command 5's, and BUSY its answer, though 203 was dialled later.
        "command 5 (RTU 4, dial): due +0 s, dial +0 s (BUSY +1 s), the 22 s connection wait, "
        "frame +22 s: unanswered",
        "command 6 (RTU 3, dial): due +1 s, dial +1 s (CONNECT 9600 +1 s), no connection wait "
        "(the RTU sent a frame first), frame +1 s, reply and acknowledgement +1 s: answered",
    };
    for (const std::string& row : rows) {
        // The indent and the line end are part of the search, so a row with anything added at its
        // end fails.
        EXPECT_NE(text.find("  " + row + "\n"), std::string::npos) << row << "\nin:\n" << text;
    }
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour unless asked for";
}

TEST(DemoTimeline, ACommandNeverSeenIsShownAsUnknown) {
    DemoTimeline timeline;
    // With no events taken, the rows can come only from the scenario, and the gaps are shown as a
    // dash and a question mark.
    const std::string text = timeline.Format(TheDemoScenario(), false);
    EXPECT_NE(text.find("  command 1 (RTU 1, direct): due -, no frame: ?\n"), std::string::npos)
        << text;
}

TEST(DemoTimeline, TellsWhenTheConnectionWaitBegins) {
    const std::string notice = DemoTimeline::DialWaitNotice(Dial(0, "text", "ATDT204\\r"));
    EXPECT_EQ(notice.rfind("demo: channel dial has asked the modem to dial; its fixed 22 s "
                           "connection wait begins now",
                           0),
              0u)
        << notice;
    EXPECT_EQ(notice.back(), '\n');
    // None of these may give a notice: a modem result, a frame, an object without an event, and
    // text that is not JSON. The last two are wrapped in std::string because the braced list needs
    // a single element type.
    for (const std::string& other : {Dial(1, "result", "BUSY"), Log(0, "direct", "01 00"),
                                     std::string("{}"), std::string("x")}) {
        EXPECT_EQ(DemoTimeline::DialWaitNotice(other), "") << other;
    }
}

TEST(DemoTimeline, ColourOnlyWhenAskedFor) {
    EXPECT_EQ(Coloured("ok", "32", false), "ok");
    // The code is placed between the escape and the m, and a reset follows the text so that the
    // colour does not run on.
    EXPECT_EQ(Coloured("ok", "32", true), "\x1b[32mok\x1b[0m");
    DemoTimeline timeline;
    for (const std::string& line : DemoRun()) {
        timeline.Take(line);
    }
    EXPECT_NE(timeline.Format(TheDemoScenario(), true).find("\x1b[1mTimeline\x1b[0m"),
              std::string::npos);
}

TEST(DemoTimeline, TheSummaryColoursItsVerdictsOnlyWhenAskedFor) {
    // Empty observations make every command MISSING, which gives the table verdicts to colour.
    const DemoObservations nothing;
    const std::string plain = FormatSummary(TheDemoScenario(), nothing, false);
    const std::string coloured = FormatSummary(TheDemoScenario(), nothing, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[31mMISSING: expected answered\x1b[0m"), std::string::npos)
        << coloured;
    // Without its colour codes the coloured table is the plain one, column for column.
    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            // Jumps to the m that ends the code, and the loop's increment then steps past it. In a
            // red MISSING the next character kept is the capital M.
            i = coloured.find('m', i);
        } else {
            stripped += coloured[i];
        }
    }
    // Fails if the padding counts the invisible characters: a red verdict carries nine of them,
    // five before the text and four after.
    EXPECT_EQ(stripped, plain);
}

}  // namespace
}  // namespace qvr::runner
