// Log files that rotate by size: the file moves aside as NAME.1 (the older ones up by one)
// before the line that would take it past the limit, keep old files are kept, a line is never
// split between two files, and no line is lost at the switch. Portable: under Wine it shows
// that the renames work where an open file cannot be renamed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ConsoleWriter.h"
#include "core/FileOpening.h"
#include "logs/LogFiles.h"
#include "logs/LogRotation.h"
#include "logs/RunnerLogFile.h"

using namespace qvr::runner;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string& path) {
    return fs::exists(fs::u8path(path));
}

// "line 0007 xxxxxxxx...\n": numbered, so that a lost, doubled or torn line shows.
std::string NumberedLine(int n, std::size_t padding = 40) {
    std::string number = std::to_string(n);
    number.insert(0, 4 - std::min<std::size_t>(4, number.size()), '0');
    return "line " + number + " " + std::string(padding, 'x') + "\n";
}

class LogRotationTest : public ::testing::Test {
protected:
    LogRotationTest() {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir =
            (fs::temp_directory_path() / ("runner_log_rotation_" + std::to_string(stamp))).string();
        fs::create_directories(dir);
    }
    ~LogRotationTest() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    // The files of name, oldest first (name.keep ... name.1, name), those that exist.
    std::vector<std::string> Chain(const std::string& name, int upTo) const {
        std::vector<std::string> chain;
        for (int n = upTo; n >= 1; --n) {
            if (Exists(Path(name + "." + std::to_string(n)))) {
                chain.push_back(Path(name + "." + std::to_string(n)));
            }
        }
        if (Exists(Path(name))) {
            chain.push_back(Path(name));
        }
        return chain;
    }
    std::string dir;
};

TEST(LogRotationRule, AFileMovesAsideBeforeTheLineThatWouldTakeItPastTheLimit) {
    const struct {
        const char* name;
        std::uint64_t maxSize;
        std::uint64_t size;
        std::size_t line;
        bool due;
    } cases[] = {
        {"off", 0, 1u << 30, 100, false},
        {"fits", 1000, 900, 100, false},
        {"one byte over", 1000, 901, 100, true},
        {"already over", 1000, 5000, 1, true},
        {"an empty file takes even a long line", 1000, 0, 5000, false},
        {"a long line after others", 1000, 10, 5000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RotationDue(LogRotation{c.maxSize, 3}, c.size, c.line), c.due) << c.name;
    }
}

TEST_F(LogRotationTest, ShiftingMovesEachFileOneUpAndDropsThePastKeep) {
    WriteFile(Path("a.log"), "current\n");
    WriteFile(Path("a.log.1"), "one\n");
    WriteFile(Path("a.log.2"), "two\n");
    WriteFile(Path("a.log.3"), "three\n");
    ASSERT_TRUE(ShiftLogFiles(Path("a.log"), 3).ok());
    EXPECT_FALSE(Exists(Path("a.log")));
    EXPECT_EQ(ReadFile(Path("a.log.1")), "current\n");
    EXPECT_EQ(ReadFile(Path("a.log.2")), "one\n");
    EXPECT_EQ(ReadFile(Path("a.log.3")), "two\n");
    EXPECT_FALSE(Exists(Path("a.log.4")));

    // A gap in the chain (a.log.1 removed by hand) is stepped over.
    WriteFile(Path("a.log"), "next\n");
    fs::remove(fs::u8path(Path("a.log.1")));
    ASSERT_TRUE(ShiftLogFiles(Path("a.log"), 3).ok());
    EXPECT_EQ(ReadFile(Path("a.log.1")), "next\n");
    EXPECT_EQ(ReadFile(Path("a.log.3")), "one\n");

    WriteFile(Path("b.log"), "gone\n");
    ASSERT_TRUE(ShiftLogFiles(Path("b.log"), 0).ok());
    EXPECT_FALSE(Exists(Path("b.log")));
    EXPECT_FALSE(Exists(Path("b.log.1")));
}

TEST_F(LogRotationTest, ShiftingThatCannotRenameSaysWhy) {
    // A directory where the oldest file would go cannot be removed as a file.
    WriteFile(Path("c.log"), "x\n");
    fs::create_directories(fs::u8path(Path("c.log.2/inside")));
    const Result<> shifted = ShiftLogFiles(Path("c.log"), 2);
    EXPECT_FALSE(shifted.ok());
    EXPECT_NE(shifted.error().find("c.log.2"), std::string::npos) << shifted.error();
}

TEST_F(LogRotationTest, WrittenFilesRotateWithWholeLinesAndNoneLost) {
    const LogRotation rotation{1024, 20};
    std::string all;
    {
        LogFiles files(dir, 4096, [](const std::string& m) { ADD_FAILURE() << m; });
        files.SetRotation(rotation);
        for (int n = 0; n < 200; ++n) {
            all += NumberedLine(n);
            files.Append("rtu.log", NumberedLine(n));
        }
        files.Flush();
    }
    const std::vector<std::string> chain = Chain("rtu.log", 25);
    ASSERT_GT(chain.size(), 5u);
    EXPECT_FALSE(Exists(Path("rtu.log.21")));
    std::string joined;
    for (const std::string& file : chain) {
        const std::string content = ReadFile(file);
        EXPECT_LE(content.size(), rotation.maxSize) << file;
        ASSERT_FALSE(content.empty()) << file;
        EXPECT_EQ(content.back(), '\n') << file << ": ends in a whole line";
        // Full up to the line that did not fit: each file is as full as whole lines allow.
        if (file != chain.back()) {
            EXPECT_GT(content.size() + NumberedLine(0).size(), rotation.maxSize) << file;
        }
        joined += content;
    }
    EXPECT_EQ(joined, all) << "every line once, in order";
}

TEST_F(LogRotationTest, ARotationThatFailsIsToldOnceAndAgainOnlyAfterOneWorked) {
    std::mutex mutex;
    std::vector<std::string> notices;
    // A directory where the old file would go: the shift fails until it is gone.
    const auto block = [this] { fs::create_directories(fs::u8path(Path("d.log.1/inside"))); };
    block();
    LogFiles files(dir, 4096, [&](const std::string& notice) {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(notice);
    });
    files.SetRotation(LogRotation{1024, 1});
    std::string lines;
    for (int n = 0; n < 60; ++n) {
        lines += NumberedLine(n);
        files.Append("d.log", NumberedLine(n));
    }
    files.Flush();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("/d.log: cannot rotate: "), std::string::npos) << notices[0];
        EXPECT_NE(notices[0].find("; its lines go on into it"), std::string::npos) << notices[0];
    }
    EXPECT_EQ(ReadFile(Path("d.log")), lines) << "no line lost while it cannot rotate";

    fs::remove_all(fs::u8path(Path("d.log.1")));
    files.Append("d.log", NumberedLine(60));
    files.Flush();
    EXPECT_EQ(ReadFile(Path("d.log.1")), lines);
    EXPECT_EQ(ReadFile(Path("d.log")), NumberedLine(60));

    fs::remove(fs::u8path(Path("d.log.1")));
    block();
    for (int n = 61; n < 100; ++n) {
        files.Append("d.log", NumberedLine(n));
    }
    files.Flush();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(notices.size(), 2u) << "a rotation that worked ends the failure told";
}

TEST_F(LogRotationTest, OnlyKeepOldFilesStayAndTheyHoldTheNewestLines) {
    std::string all;
    {
        LogFiles files(dir, 4096, [](const std::string& m) { ADD_FAILURE() << m; });
        files.SetRotation(LogRotation{1024, 2});
        for (int n = 0; n < 200; ++n) {
            all += NumberedLine(n);
            files.Append("rtu.log", NumberedLine(n));
        }
    }
    const std::vector<std::string> chain = Chain("rtu.log", 10);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], Path("rtu.log.2"));
    std::string joined;
    for (const std::string& file : chain) {
        joined += ReadFile(file);
    }
    ASSERT_LT(joined.size(), all.size());
    EXPECT_EQ(all.substr(all.size() - joined.size()), joined)
        << "the newest lines, one after the other";
}

TEST_F(LogRotationTest, AFileOverTheLimitFromAnEarlierRunRotatesAtItsFirstLine) {
    const std::string old(2000, 'o');
    WriteFile(Path("ch.log"), old + "\n");
    LogFiles files(dir, 4096, [](const std::string& m) { ADD_FAILURE() << m; });
    files.SetRotation(LogRotation{1024, 1});
    files.Append("ch.log", "first\n");
    // Longer than the limit: a file of its own, whole.
    const std::string longLine = std::string(3000, 'L') + "\n";
    files.Append("ch.log", longLine);
    files.Append("ch.log", "after\n");
    files.Flush();
    EXPECT_EQ(ReadFile(Path("ch.log")), "after\n");
    EXPECT_EQ(ReadFile(Path("ch.log.1")), longLine);
    EXPECT_FALSE(Exists(Path("ch.log.2")));
}

TEST_F(LogRotationTest, WithoutALimitAFileOnlyGrowsAndReopeningStillWorks) {
    LogFiles files(dir, 4096, [](const std::string& m) { ADD_FAILURE() << m; });
    for (int n = 0; n < 100; ++n) {
        files.Append("ch.log", NumberedLine(n));
    }
    files.Flush();
    EXPECT_FALSE(Exists(Path("ch.log.1")));
#ifndef _WIN32
    // logrotate's way (POSIX only: Windows renames no open file): the file moved away, then
    // the runner told to reopen.
    fs::rename(fs::u8path(Path("ch.log")), fs::u8path(Path("ch.log.moved")));
    files.Reopen();
    files.Append("ch.log", "fresh\n");
    files.Flush();
    EXPECT_EQ(ReadFile(Path("ch.log")), "fresh\n");
#endif
}

TEST_F(LogRotationTest, ACopiedAndTruncatedFileIsMeasuredAfresh) {
    // logrotate's copytruncate empties the file under the open descriptor: the limit counts
    // from the file's size, not from what was written.
    LogFiles files(dir, 4096, [](const std::string& m) { ADD_FAILURE() << m; });
    files.SetRotation(LogRotation{1024, 3});
    for (int n = 0; n < 15; ++n) {
        files.Append("ch.log", NumberedLine(n));
    }
    files.Flush();
    ASSERT_FALSE(Exists(Path("ch.log.1")));
    fs::resize_file(fs::u8path(Path("ch.log")), 0);
    for (int n = 15; n < 30; ++n) {
        files.Append("ch.log", NumberedLine(n));
    }
    files.Flush();
    EXPECT_FALSE(Exists(Path("ch.log.1"))) << "15 lines fit in an emptied file";
}

TEST_F(LogRotationTest, TheRunnersOwnFileRotatesAndReopensBetweenTwoLines) {
    const std::string path = Path("qvrhost.log");
    const int fd = OpenForAppend(path);
    ASSERT_GE(fd, 0);
    RunnerLogFile file(path, fd);
    file.SetRotation(LogRotation{1024, 3});
    std::string all;
    const auto write_line = [&](const std::string& line) {
        file.BeforeLine(line.size());
        ASSERT_EQ(write(fd, line.data(), static_cast<unsigned>(line.size())),
                  static_cast<int>(line.size()));
    };
    for (int n = 0; n < 100; ++n) {
        all += NumberedLine(n);
        write_line(NumberedLine(n));
    }
    const std::vector<std::string> chain = Chain("qvrhost.log", 5);
    ASSERT_EQ(chain.size(), 4u) << "three old files and the current one";
    std::string joined;
    for (const std::string& f : chain) {
        EXPECT_LE(ReadFile(f).size(), 1024u) << f;
        joined += ReadFile(f);
    }
    EXPECT_EQ(all.substr(all.size() - joined.size()), joined);

    // Reopened: the next line goes to the file of that name opened afresh, a new one where it
    // was moved away (which only POSIX allows while the file is open). Without a limit here,
    // so that the line does not rotate the file instead.
    file.SetRotation(LogRotation{});
#ifndef _WIN32
    fs::rename(fs::u8path(path), fs::u8path(Path("qvrhost.log.moved")));
    const std::string kept;
#else
    const std::string kept = ReadFile(path);
#endif
    file.Reopen();
    write_line("after the reopen\n");
    EXPECT_EQ(ReadFile(path), kept + "after the reopen\n");
    close(fd);
}

#ifndef _WIN32
// Only POSIX lets the open file be moved away, so that its name can be taken by a directory.
TEST_F(LogRotationTest, TheRunnersOwnFileThatCannotBeReopenedIsToldOnceAndTriedAgain) {
    const std::string path = Path("qvrhost.log");
    const std::string moved = Path("qvrhost.log.moved");
    const int fd = OpenForAppend(path);
    ASSERT_GE(fd, 0);
    RunnerLogFile file(path, fd);
    const auto write_line = [&](const std::string& line) {
        file.BeforeLine(line.size());
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    write_line("before\n");
    fs::rename(fs::u8path(path), fs::u8path(moved));
    fs::create_directories(fs::u8path(path + "/inside"));
    file.Reopen();
    write_line("one\n");
    write_line("two\n");
    const std::string kept = ReadFile(moved);
    const std::string told = " qvrhost: cannot open " + path + ": ";
    const std::size_t at = kept.find(told);
    ASSERT_NE(at, std::string::npos) << kept;
    EXPECT_EQ(kept.find(told, at + 1), std::string::npos) << "told once: " << kept;
    EXPECT_NE(kept.find("; its lines go on into it\none\ntwo\n"), std::string::npos) << kept;
    EXPECT_EQ(kept.rfind("before\n", 0), 0u) << kept;

    fs::remove_all(fs::u8path(path));
    write_line("three\n");
    EXPECT_EQ(ReadFile(path), "three\n");
    close(fd);
}
#endif

TEST_F(LogRotationTest, TheRunnersLinesSwitchFilesOnlyBetweenTwoOfThem) {
    // The runner's stream as the service has it: lines queued by two threads and written at
    // once by a third, the file switched by the writer's hook.
    const std::string path = Path("qvrhost.log");
    const int fd = OpenForAppend(path);
    ASSERT_GE(fd, 0);
    std::FILE* stream = fdopen(fd, "ab");
    ASSERT_NE(stream, nullptr);
    RunnerLogFile file(path, fd);
    file.SetRotation(LogRotation{1024, 50});
    {
        ConsoleWriter writer(stream, "test log");
        writer.SetBeforeLine([&file](std::size_t bytes) { file.BeforeLine(bytes); });
        std::thread a([&writer] {
            for (int n = 0; n < 100; ++n) {
                writer.Queue(NumberedLine(n, 20));
            }
        });
        std::thread b([&writer] {
            for (int n = 100; n < 200; ++n) {
                writer.Queue(NumberedLine(n, 30));
            }
        });
        for (int n = 200; n < 250; ++n) {
            writer.Write(NumberedLine(n, 10));
        }
        a.join();
        b.join();
        writer.Flush();
        writer.SetBeforeLine(nullptr);
    }
    std::fclose(stream);
    std::vector<std::string> seen;
    const std::vector<std::string> chain = Chain("qvrhost.log", 60);
    ASSERT_GT(chain.size(), 5u);
    for (const std::string& f : chain) {
        const std::string content = ReadFile(f);
        EXPECT_LE(content.size(), 1024u) << f;
        std::istringstream lines(content);
        for (std::string l; std::getline(lines, l);) {
            seen.push_back(l);
        }
    }
    ASSERT_EQ(seen.size(), 250u) << "every line once";
    std::vector<bool> found(250, false);
    for (const std::string& l : seen) {
        const int n = std::stoi(l.substr(5, 4));
        ASSERT_TRUE(n >= 0 && n < 250) << l;
        EXPECT_EQ(l + "\n", NumberedLine(n, n < 100 ? 20 : (n < 200 ? 30 : 10))) << "whole";
        found[static_cast<std::size_t>(n)] = true;
    }
    EXPECT_EQ(std::count(found.begin(), found.end(), true), 250);
}

}  // namespace
