// Log lines under a service manager: the journal's priority instead of the time, and the log
// files reopened after a rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "channels/ChannelStatus.h"
#include "channels/PortEventLog.h"
#include "host/AcqThread.h"
#include "logs/LogWriter.h"
#include "tests/support/FakeClock.h"

using namespace qvr::runner;

namespace {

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

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string JournalStreamOf(std::FILE* f) {
    struct stat st {};
    EXPECT_EQ(fstat(fileno(f), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Sets JOURNAL_STREAM for one test and takes it away again.
class JournalStream {
public:
    explicit JournalStream(const std::string& value) { setenv("JOURNAL_STREAM", value.c_str(), 1); }
    ~JournalStream() { unsetenv("JOURNAL_STREAM"); }
};

TEST(RunnerLogWriter, KnowsTheJournalsStreamByDeviceAndInode) {
    std::FILE* a = std::tmpfile();
    std::FILE* b = std::tmpfile();
    ASSERT_TRUE(a && b);
    const std::string ofA = JournalStreamOf(a);
    EXPECT_TRUE(IsJournalStream(a, ofA.c_str()));
    EXPECT_FALSE(IsJournalStream(b, ofA.c_str()));
    for (const char* bad : {"", "12", "x:y", "12:34:56", "12:34x"}) {
        EXPECT_FALSE(IsJournalStream(a, bad)) << bad;
    }
    EXPECT_FALSE(IsJournalStream(a, nullptr));
    std::fclose(a);
    std::fclose(b);
}

// Under the journal a line carries its priority instead of the time; the log files keep
// their times.
TEST(RunnerLogWriter, UnderTheJournalLinesStartWithTheirPriority) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    char dir[] = "/tmp/runner_logs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        JournalStream journal(JournalStreamOf(out));
        LogWriter writer(out, dir);
        CQVRAcqThread channel;
        writer.NameChannel(channel, "direct");
        writer.Report(channel, 1, 0, 2, "send wakeup stream");
        writer.Report(channel, 2, 7, 2, "AA 10");
    }
    EXPECT_EQ(ReadAll(out), "<6>direct: send wakeup stream\n<6>RTU 7: AA 10\n");
    EXPECT_EQ(ReadFile(std::string(dir) + "/direct.log"),
              "2024-05-01 08:09:10 direct: send wakeup stream\n");
    std::fclose(out);
    std::remove((std::string(dir) + "/direct.log").c_str());
    std::remove((std::string(dir) + "/RTU_7.log").c_str());
    rmdir(dir);
}

// logrotate moves the file away and sends SIGHUP: the lines after it go to a new file of the
// old name, none to the moved one.
TEST(RunnerLogWriter, ReopenedFilesTakeTheLinesAfterARotation) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    char dir[] = "/tmp/runner_logs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/direct.log";
    const std::string rotated = path + ".1";
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        LogWriter writer(out, dir);
        CQVRAcqThread channel;
        writer.NameChannel(channel, "direct");
        writer.Report(channel, 1, 0, 2, "one");
        writer.FlushFiles();
        ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
        writer.Report(channel, 1, 0, 2, "two");  // still the open, moved file
        writer.ReopenFiles();
        writer.Report(channel, 1, 0, 2, "three");
    }
    EXPECT_EQ(ReadFile(rotated),
              "2024-05-01 08:09:10 direct: one\n2024-05-01 08:09:10 direct: two\n");
    EXPECT_EQ(ReadFile(path), "2024-05-01 08:09:10 direct: three\n");
    std::fclose(out);
    std::remove(path.c_str());
    std::remove(rotated.c_str());
    rmdir(dir);
}

}  // namespace
