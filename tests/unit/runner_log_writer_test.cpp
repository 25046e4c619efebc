// Log lines as a person reads them: time, source, UTF-8 text; and each source's own file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channels/ChannelStatus.h"
#include "channels/PortEventLog.h"
#include "core/LogFileName.h"
#include "host/AcqThread.h"
#include "logs/LogWriter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScratchDir.h"

using namespace qvr::runner;

namespace {

// Flushes and rewinds first, so the very stream a writer has just written through can be read from
// its beginning. Bytes are appended by count, so a stray control byte would reach the comparison
// unchanged. The stream stays open and the caller closes it.
std::string ReadAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    return out;
}

// A file that cannot be opened gives an empty string, so a log that was never created shows up as
// a mismatch with the expected line.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RunnerLogWriter, ChannelAndRtuLinesGoToStdoutAndTheirOwnFiles) {
    // With the time held still, each line carries the same stamp and can be compared whole.
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    ScratchDir scratch("runner_logs");
    const std::string& dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        // The block ends the writer's life before the stream and the files are read back, and
        // before the stream is closed.
        LogWriter writer(out, dir);
        CQVRAcqThread channel;
        channel.m_strType = "GPRS_SERIAL";
        channel.m_nPort = 2;
        // This one is never given to NameChannel, so its lines must fall back to its type and
        // port: GPRS_SERIAL(COM5).
        CQVRAcqThread unnamed;
        unnamed.m_strType = "GPRS_SERIAL";
        unnamed.m_nPort = 5;
        // "拨号" (dial) as the channel's GBK name.
        writer.NameChannel(channel, "\xB2\xA6\xBA\xC5/1");
        // The second argument chooses the source: 1 logs under the channel itself, 2 under the RTU
        // whose number comes next, so the call after this one prints "RTU 7" although the same
        // channel object is passed. The texts go in as GBK and come out as UTF-8: the two bytes B2
        // A6 become the three bytes E6 8B A8.
        writer.Report(channel, 1, 0, 2, "\xBF\xAA\xCA\xBC\xB2\xA6\xBA\xC5...555");
        writer.Report(channel, 2, 7, 2, "LINK command 1...\xCA\xA7\xB0\xDC!");
        // FF cannot begin a GBK character, so it has to appear as the four visible characters
        // \xFF, with the text on both sides of it kept.
        writer.Report(unnamed, 1, 0, 2, "bad \xFF byte");
    }
    const std::string dialLine =
        "2024-05-01 08:09:10 \xE6\x8B\xA8\xE5\x8F\xB7/1: "
        "\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8B\xA8\xE5\x8F\xB7...555\n";
    const std::string rtuLine =
        "2024-05-01 08:09:10 RTU 7: LINK command 1...\xE5\xA4\xB1\xE8\xB4\xA5!\n";
    const std::string unnamedLine = "2024-05-01 08:09:10 GPRS_SERIAL(COM5): bad \\xFF byte\n";
    // The stream gets the lines of all three sources in the order of the calls; the files below
    // get one source each.
    EXPECT_EQ(ReadAll(out), dialLine + rtuLine + unnamedLine);
    std::fclose(out);

    const std::string base = dir + "/";
    // Only the file name is altered, not the line inside the file. The slash, the space and both
    // parentheses each become '_', so GPRS_SERIAL(COM5) is kept in GPRS_SERIAL_COM5_.log, while
    // the UTF-8 bytes of a name pass through.
    EXPECT_EQ(ReadFile(base + "\xE6\x8B\xA8\xE5\x8F\xB7_1.log"), dialLine) << "'/' made harmless";
    EXPECT_EQ(ReadFile(base + "RTU_7.log"), rtuLine);
    EXPECT_EQ(ReadFile(base + "GPRS_SERIAL_COM5_.log"), unnamedLine);
}

TEST(RunnerLogWriter, ControlBytesInATextCannotSplitTheLine) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        LogWriter writer(out, "");
        CQVRAcqThread channel;
        channel.m_strType = "GPRS_SERIAL";
        channel.m_nPort = 1;
        // Newline, BEL, ESC and DEL must each turn into a backslash, an x and two capital hex
        // digits. The printable "[2J" after ESC stays, harmless once ESC itself is gone. The one
        // real newline in the result is the writer's own line end.
        writer.Report(channel, 2, 7, 2, "one\ntwo\a\x1B[2J\x7F");
    }
    EXPECT_EQ(ReadAll(out), "2024-05-01 08:09:10 RTU 7: one\\x0Atwo\\x07\\x1B[2J\\x7F\n");
    std::fclose(out);
}

// Device paths, reasons and names that reach the runner's own lines come from outside: each
// event stays one line, with its control bytes written as log texts write them.
TEST(RunnerLogWriter, OutsideTextInRunnerLinesCannotSplitOrControlTheTerminal) {
    // Holds a terminal title sequence, then a newline followed by text shaped like a genuine
    // runner line, then CR and DEL. Were the newline let through, the rest would read as a second
    // event.
    const std::string hostile = "x\x1B]0;title\x07\n2024-01-01 00:00:00 qvrhost: stopped\r\x7F";
    const std::string escaped =
        "x\\x1B]0;title\\x07\\x0A2024-01-01 00:00:00 qvrhost: stopped\\x0D\\x7F";
    CQVRAcqThread channel;
    channel.m_nPort = 3;
    ChannelStatus status;
    status.name = "ch";
    PortEventLog events;
    events.Watch(channel, status);
    // Only a channel's port event carries a channel pointer, through which the log finds the name
    // "ch" given to Watch. A modem port's event carries null, and its line names no channel.
    const auto tell = [&](PortEvent::Kind kind, PortEvent::Of of, const Text& device,
                          const Text& reason) {
        PortEvent event;
        event.kind = kind;
        event.of = of;
        event.channel = of == PortEvent::Of::ChannelPort ? &channel : nullptr;
        event.port = 3;
        event.device = device;
        event.reason = reason;
        events.Report(event);
    };
    using Kind = PortEvent::Kind;
    constexpr PortEvent::Of kChannelPort = PortEvent::Of::ChannelPort;
    constexpr PortEvent::Of kModemPort = PortEvent::Of::ModemPort;

    // Each message is wrapped in a function because stderr has to be captured before the line is
    // written.
    const struct {
        const char* what;
        std::function<void()> emit;
        std::string expected;  // after "YYYY-MM-DD HH:MM:SS qvrhost: "
    } cases[] = {
        {"message", [&] { RunnerMessage("plug-in: " + hostile); }, "plug-in: " + escaped},
        {"device of a lost port", [&] { tell(Kind::Lost, kChannelPort, hostile, "gone"); },
         "port 3 (" + escaped + ") of channel ch lost: gone"},
        {"reason of a lost port", [&] { tell(Kind::Lost, kChannelPort, "/dev/x", hostile); },
         "port 3 (/dev/x) of channel ch lost: " + escaped},
        {"device of a reopened port", [&] { tell(Kind::Reopened, kChannelPort, hostile, ""); },
         "port 3 (" + escaped + ") of channel ch reopened"},
        {"device of a lost modem port", [&] { tell(Kind::Lost, kModemPort, hostile, "gone"); },
         "modem port 3 (" + escaped + ") lost: gone"},
        {"reason of an absent modem port",
         [&] { tell(Kind::NotPresent, kModemPort, "/dev/m", hostile); },
         "modem port 3 (/dev/m) not present: " + escaped},
        {"device of an opened modem port", [&] { tell(Kind::Opened, kModemPort, hostile, ""); },
         "modem port 3 (" + escaped + ") opened"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        c.emit();
        const std::string out = testing::internal::GetCapturedStderr();
        // The stamp is 19 characters and a space, 20 in all, and "qvrhost: " adds 9. Stopping here
        // on shorter output also keeps substr(20) from throwing. The stamp is cut off because this
        // test runs without a fixed clock.
        ASSERT_GE(out.size(), 29u) << c.what;
        EXPECT_EQ(out.substr(20), "qvrhost: " + c.expected + "\n") << c.what;
        // The first newline must also be the last character, which proves that the event is a
        // single line.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << c.what;
    }
}

TEST(RunnerLogWriter, StatusTableAndLineSourcesEscapeControlBytes) {
    ChannelStatus status;
    status.name = "a\nb\x1B";
    const std::string table = FormatStatusTable({&status}, nullptr);
    EXPECT_NE(table.find("a\\x0Ab\\x1B"), std::string::npos) << table;
    // A raw newline from the name would make this three.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << "header and one row";

    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        LogWriter writer(out, "");
        CQVRAcqThread unnamed;
        unnamed.m_strType = "T\n\x1B";
        unnamed.m_nPort = 1;
        // With no name given, the source is built from the channel's type, so the type needs the
        // same escaping as a text does.
        writer.Report(unnamed, 1, 0, 2, "text");
    }
    EXPECT_EQ(ReadAll(out), "2024-05-01 08:09:10 T\\x0A\\x1B(COM1): text\n");
    std::fclose(out);
}

// A channel's lines carry the name it has when each is written: named, renamed, forgotten
// (the channel's own form), named again; one thread logging for several channels in turn.
TEST(RunnerLogWriter, ALineCarriesTheNameItsChannelHasWhenItIsWritten) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        LogWriter writer(out, "");
        CQVRAcqThread channel;
        channel.m_strType = "GPRS_SERIAL";
        channel.m_nPort = 2;
        CQVRAcqThread other;
        other.m_strType = "GPRS_SERIAL";
        other.m_nPort = 3;
        // Naming the other channel first shows that "a", logged next, does not pick up a name
        // belonging to someone else.
        writer.NameChannel(other, "other");
        writer.Report(channel, 1, 0, 2, "a");
        writer.NameChannel(channel, "north");
        writer.Report(channel, 1, 0, 2, "b");
        // Switching to the other channel and back on one thread would expose a name remembered
        // from the previous call without checking whose it was.
        writer.Report(other, 1, 0, 2, "c");
        writer.Report(channel, 1, 0, 2, "d");
        writer.NameChannel(channel, "south");
        writer.Report(channel, 1, 0, 2, "e");
        // After this, "f" must show GPRS_SERIAL(COM2) again instead of "south", while "g" still
        // shows "other": forgetting touches one channel only.
        writer.ForgetChannel(channel);
        writer.Report(channel, 1, 0, 2, "f");
        writer.Report(other, 1, 0, 2, "g");
        writer.NameChannel(channel, "north");
        writer.Report(channel, 1, 0, 2, "h");
    }
    const std::string at = "2024-05-01 08:09:10 ";
    EXPECT_EQ(ReadAll(out), at + "GPRS_SERIAL(COM2): a\n" + at + "north: b\n" + at + "other: c\n" +
                                at + "north: d\n" + at + "south: e\n" + at +
                                "GPRS_SERIAL(COM2): f\n" + at + "other: g\n" + at + "north: h\n");
    std::fclose(out);
}

// Two writers, one after the other (often at the same address) and side by side: each line
// carries the name its own writer gave, never one the other gave.
TEST(RunnerLogWriter, EachWriterLogsWithItsOwnNames) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    std::FILE* firstOut = std::tmpfile();
    std::FILE* secondOut = std::tmpfile();
    ASSERT_NE(firstOut, nullptr);
    ASSERT_NE(secondOut, nullptr);
    CQVRAcqThread channel;
    channel.m_strType = "GPRS_SERIAL";
    channel.m_nPort = 4;
    const std::string at = "2024-05-01 08:09:10 ";
    {
        // The optional builds both writers in its own storage, so the second has the address of
        // the first. A name cached by writer address would wrongly print "first: b".
        std::optional<LogWriter> writer;
        writer.emplace(firstOut, "");
        writer->NameChannel(channel, "first");
        writer->Report(channel, 1, 0, 2, "a");
        writer.reset();
        writer.emplace(secondOut, "");
        // This writer was never told a name for the channel, so the type and port form is
        // expected.
        writer->Report(channel, 1, 0, 2, "b");
    }
    EXPECT_EQ(ReadAll(firstOut), at + "first: a\n");
    EXPECT_EQ(ReadAll(secondOut), at + "GPRS_SERIAL(COM4): b\n");
    std::fclose(firstOut);
    std::fclose(secondOut);

    // The first pair of streams is closed by now, so the side by side part needs fresh ones.
    firstOut = std::tmpfile();
    secondOut = std::tmpfile();
    ASSERT_NE(firstOut, nullptr);
    ASSERT_NE(secondOut, nullptr);
    {
        LogWriter first(firstOut, "");
        LogWriter second(secondOut, "");
        first.NameChannel(channel, "north");
        second.NameChannel(channel, "south");
        first.Report(channel, 1, 0, 2, "c");
        second.Report(channel, 1, 0, 2, "d");
        // Going back to the first writer after the second has logged the same channel must give
        // "north" again; a name remembered by channel alone would give "south".
        first.Report(channel, 1, 0, 2, "e");
    }
    EXPECT_EQ(ReadAll(firstOut), at + "north: c\n" + at + "north: e\n");
    EXPECT_EQ(ReadAll(secondOut), at + "south: d\n");
    std::fclose(firstOut);
    std::fclose(secondOut);
}

// Channel threads log while a reload names and forgets another channel again and again:
// every line carries its own channel's name.
TEST(RunnerLogWriter, NamesChangingMeanwhileLeaveEveryOtherChannelsLinesAlone) {
    constexpr int kChannels = 4;
    constexpr int kLines = 2000;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        LogWriter writer(out, "");
        // Sized once and never grown, so the channel objects keep their addresses while the
        // threads refer to them.
        std::vector<CQVRAcqThread> channels(kChannels);
        for (int i = 0; i < kChannels; ++i) {
            writer.NameChannel(channels[i], "c" + std::to_string(i));
        }
        CQVRAcqThread reloaded;
        // Each thread takes one off after its last line, so the loop below keeps changing names
        // for as long as some thread is still logging.
        std::atomic<int> running{kChannels};
        std::vector<std::thread> threads;
        for (int i = 0; i < kChannels; ++i) {
            // The index is captured by value because the loop goes on changing its own; everything
            // else is shared by reference and has to outlive the threads.
            threads.emplace_back([&, i] {
                for (int n = 0; n < kLines; ++n) {
                    writer.Report(channels[i], 1, 0, 2, "x");
                }
                --running;
            });
        }
        for (int n = 0; running.load() > 0; ++n) {
            // This channel never logs, so an "r0", "r1" or "r2" in the output could only be a name
            // that reached the wrong line.
            writer.NameChannel(reloaded, "r" + std::to_string(n % 3));
            writer.ForgetChannel(reloaded);
        }
        // A count of zero does not mean that the threads have ended. They must be joined before
        // the channels and the writer they refer to are destroyed.
        for (std::thread& t : threads) {
            t.join();
        }
    }
    std::map<std::string, int> linesOf;
    std::istringstream lines(ReadAll(out));
    for (std::string line; std::getline(lines, line);) {
        // The sample stamp serves only for its length, 20 characters, since real time runs here.
        // What remains, such as "c2: x", is the key.
        ++linesOf[line.substr(std::string("2024-05-01 08:09:10 ").size())];
    }
    std::fclose(out);
    std::map<std::string, int> expected;
    for (int i = 0; i < kChannels; ++i) {
        // Comparing whole maps checks all 4 x 2000 = 8000 lines: a lost line lowers a count, and a
        // torn or misnamed one adds a key.
        expected["c" + std::to_string(i) + ": x"] = kLines;
    }
    EXPECT_EQ(linesOf, expected);
}

TEST(RunnerLogWriter, FileNamesStayInsideTheDirectory) {
    // The slash becomes '_', which leaves ".._x", and another '_' goes in front so that the name
    // does not begin with a dot. An empty source still gets a usable name.
    EXPECT_EQ(LogFileNameOf("../x"), "_.._x.log");
    EXPECT_EQ(LogFileNameOf(""), "_.log");
    EXPECT_EQ(LogFileNameOf("RTU 7"), "RTU_7.log");
}

}  // namespace
