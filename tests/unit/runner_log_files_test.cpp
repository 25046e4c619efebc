// Log files that fail: each line is in its file whole or not at all, a loss is told once per
// file and outage, and when the file takes lines again one notice tells how many it lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/LogFiles.h"

using namespace qvr::runner;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The notices, as the runner's stderr would get them.
class Notices {
public:
    LogFiles::Notice Sink() {
        return [this](const std::string& m) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(m);
        };
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class LogFilesTest : public ::testing::Test {
protected:
    LogFilesTest() {
        char name[] = "/tmp/runner_log_files_XXXXXX";
        dir = mkdtemp(name);
    }
    ~LogFilesTest() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
    Notices notices;
};

// The file size limit makes the kernel refuse writes to a real file, the first one in the
// middle of a line, exactly as a full disk does.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limited = m_saved;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { Lift(); }
    void Lift() { setrlimit(RLIMIT_FSIZE, &m_saved); }

private:
    rlimit m_saved{};
};

TEST_F(LogFilesTest, FailedWritesLeaveWholeLinesAndAreToldOnceThenCounted) {
    const std::string line1 = "line one\n";    // 9 bytes
    const std::string line2 = "line two!\n";   // 10: 19 in all
    const std::string line3 = "line three\n";  // crosses the limit of 25 after 6 bytes
    const std::string path = dir + "/a.log";
    LogFiles files(dir, 16, notices.Sink());
    files.Append("a.log", line1);
    files.Flush();
    {
        FileSizeLimit limit(25);
        files.Append("a.log", line2);
        files.Append("a.log", line3);
        files.Append("a.log", "line four\n");
        files.Append("a.log", "line five\n");
        files.Flush();
        EXPECT_EQ(ReadFile(path), line1 + line2) << "the torn line is cut off again";
        EXPECT_EQ(notices.Lines(), std::vector<std::string>{"log file " + path +
                                                            ": cannot write: wrote only 6 of 11 "
                                                            "bytes; lines are dropped until it "
                                                            "takes lines again"});
    }
    files.Append("a.log", "line six\n");
    files.Append("a.log", "line seven\n");
    files.Flush();
    EXPECT_EQ(ReadFile(path), line1 + line2 + "line six\nline seven\n");
    const std::vector<std::string> told = notices.Lines();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "log file " + path + ": writing again, 3 line(s) lost");
}

TEST_F(LogFilesTest, EachFileHasItsOwnOutage) {
    const std::string big = std::string(30, 'b') + "\n";
    LogFiles files(dir, 16, notices.Sink());
    files.Append("big.log", big);
    files.Flush();
    {
        FileSizeLimit limit(20);  // b.log is already past it, s.log is not
        files.Append("big.log", "more\n");
        files.Append("s.log", "small\n");
        files.Append("big.log", "more\n");
        files.Flush();
    }
    files.Append("big.log", "after\n");
    files.Flush();
    EXPECT_EQ(ReadFile(dir + "/big.log"), big + "after\n");
    EXPECT_EQ(ReadFile(dir + "/s.log"), "small\n");
    EXPECT_EQ(notices.Lines(),
              (std::vector<std::string>{
                  "log file " + dir +
                      "/big.log: cannot write: File too large; lines are dropped until it takes "
                      "lines again",
                  "log file " + dir + "/big.log: writing again, 2 line(s) lost"}));
}

TEST_F(LogFilesTest, AFileThatCannotBeOpenedIsTriedAgainForLaterLines) {
    const std::string sub = dir + "/gone";
    LogFiles files(sub, 16, notices.Sink());
    files.Append("a.log", "lost\n");
    files.Flush();
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    files.Append("a.log", "kept\n");
    files.Flush();
    EXPECT_EQ(ReadFile(sub + "/a.log"), "kept\n");
    EXPECT_EQ(notices.Lines(), (std::vector<std::string>{
                                   "log file " + sub +
                                       "/a.log: cannot write: cannot open: No such file or "
                                       "directory; lines are dropped until it takes lines "
                                       "again",
                                   "log file " + sub + "/a.log: writing again, 1 line(s) lost"}));
}

// A file whose writes hang (here a FIFO that nobody reads, standing for a stuck file system)
// holds up only the writer: Append returns at once, lines beyond the queue are dropped, told
// once and counted.
TEST_F(LogFilesTest, AStuckFileNeverHoldsUpTheCaller) {
    const std::string path = dir + "/stuck.log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Filled before the writer comes, so that its first write hangs. Held open until the end,
    // so that the reader sees no end of file before the writer's last line.
    const int keeper = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(keeper, 0);
    std::size_t filled = 0;
    const std::string chunk(4096, 'f');
    for (ssize_t n; (n = write(keeper, chunk.data(), chunk.size())) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    ASSERT_GT(filled, 0u);
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);  // blocking reads from here on

    const std::string line = std::string(1023, 's') + "\n";
    const int lines = 200;
    std::size_t received = 0;
    std::thread drain;
    {
        LogFiles files(dir, 4, notices.Sink());
        for (int i = 0; i < lines; ++i) {
            files.Append("stuck.log", line);  // a wait here would never end
        }
        ASSERT_EQ(notices.Lines(),
                  std::vector<std::string>{"log file " + path +
                                           ": cannot keep up; lines are dropped until it takes "
                                           "lines again"});
        // The file system comes back: read until the writer closes the file.
        drain = std::thread([&] {
            char buf[65536];
            ssize_t n;
            while ((n = read(reader, buf, sizeof buf)) > 0) {
                received += static_cast<std::size_t>(n);
            }
        });
        files.Flush();
        files.Append("stuck.log", "end\n");
        files.Flush();
    }
    close(keeper);
    drain.join();
    close(reader);
    const std::vector<std::string> told = notices.Lines();
    ASSERT_EQ(told.size(), 2u);
    const std::string prefix = "log file " + path + ": writing again, ";
    ASSERT_EQ(told[1].rfind(prefix, 0), 0u) << told[1];
    // The one line the writer held and the four queued got through, or, had the writer not
    // yet taken its first line, only four.
    const int lost = std::atoi(told[1].c_str() + prefix.size());
    EXPECT_TRUE(lost == lines - 5 || lost == lines - 4) << told[1];
    // Every line is either on the far side whole or counted as lost.
    EXPECT_EQ(received, filled + static_cast<std::size_t>(lines - lost) * line.size() + 4);
}

}  // namespace
