// Channel lines and channel messages are queued for a stream nobody reads, and come out whole,
// all of them, in each channel's order once it is read again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ConsoleWriter.h"
#include "host/AcqThread.h"
#include "logs/LogWriter.h"
#include "tests/support/FakeClock.h"

using namespace qvr::runner;

namespace {

// This bounds the wait for producers while nothing reads the pipe, so a producer that blocks on
// the stream fails an expectation after ten seconds instead of leaving the test stuck at that
// point.
constexpr auto kPatience = std::chrono::seconds(10);

// A pipe whose buffer is full: a blocking write to it waits until the other end reads.
class StalledPipe {
public:
    StalledPipe() {
        EXPECT_EQ(pipe(m_fds), 0);
        const int flags = fcntl(m_fds[1], F_GETFL);
        // Non-blocking mode is needed only for the filling, because with no reader yet a blocking
        // write to the full pipe would never return.
        fcntl(m_fds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        // A 4096-byte write to a Linux pipe goes in whole or fails with EAGAIN, so the first
        // failure means there is no room for another chunk.
        for (;;) {
            const ssize_t n = write(m_fds[1], chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            m_filled += static_cast<std::size_t>(n);
        }
        // These flags belong to the open file description, which every dup of the write end
        // shares. Left non-blocking, the writers under test would get an error where they are
        // meant to stall.
        fcntl(m_fds[1], F_SETFL, flags);
    }
    // The write end is closed before the join because the reader's loop ends only at end of file.
    ~StalledPipe() {
        CloseWriteEnd();
        if (m_reader.joinable()) {
            m_reader.join();
        }
        close(m_fds[0]);
    }
    int WriteEnd() const { return m_fds[1]; }
    // The -1 makes repeated calls harmless: tests close the end early, and ReadAfterFilling and
    // the destructor call this again without closing a descriptor number that may since have been
    // reused.
    void CloseWriteEnd() {
        if (m_fds[1] >= 0) {
            close(m_fds[1]);
            m_fds[1] = -1;
        }
    }
    // Starts reading everything until the write end is closed.
    void StartReading() {
        // The thread appends to m_read without a lock, so m_read may be looked at only after the
        // join.
        m_reader = std::thread([this] {
            char buf[8192];
            ssize_t n;
            while ((n = read(m_fds[0], buf, sizeof buf)) > 0) {
                m_read.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    // What came after the filling, once the write end is closed.
    std::string ReadAfterFilling() {
        // StartReading must have run before this, and every duplicate of the write end must be
        // closed, or the join would not return.
        CloseWriteEnd();
        m_reader.join();
        EXPECT_GE(m_read.size(), m_filled);
        // The first byte that is not 'x' must sit right behind the filling, so the expected text
        // must not be empty or begin with 'x'.
        EXPECT_EQ(m_read.find_first_not_of('x'), m_filled);
        return m_read.substr(m_filled);
    }

private:
    int m_fds[2] = {-1, -1};
    std::size_t m_filled = 0;
    std::thread m_reader;
    std::string m_read;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is whole";
    return lines;
}

TEST(ConsoleWriter, ChannelLinesDoNotWaitForAStalledStdoutAndComeOutWholeInOrder) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    StalledPipe pipe;
    // The stream owns a duplicate, and the pipe's own copy is closed next, so fclose(out) closes
    // the last write end and lets the reader finish.
    std::FILE* out = fdopen(dup(pipe.WriteEnd()), "w");
    ASSERT_NE(out, nullptr);
    pipe.CloseWriteEnd();
    constexpr int kLines = 1000;  // two channels: within the queue's bound
    std::string seen;
    {
        LogWriter writer(out, "");
        CQVRAcqThread channels[2];
        channels[0].m_nPort = 1;
        channels[1].m_nPort = 2;
        writer.NameChannel(channels[0], "north");
        writer.NameChannel(channels[1], "south");
        // Declared after writer and channels, the futures are destroyed first, and a future from
        // std::async waits for its task, so no task outlives what it refers to.
        std::vector<std::future<void>> reporting;
        for (CQVRAcqThread& channel : channels) {
            reporting.push_back(std::async(std::launch::async, [&writer, &channel] {
                for (int i = 0; i < kLines; ++i) {
                    writer.Report(channel, 1, 0, 2, "line " + std::to_string(i));
                }
            }));
        }
        for (auto& r : reporting) {
            EXPECT_EQ(r.wait_for(kPatience), std::future_status::ready)
                << "a channel waited for stdout";
        }
        // Reading starts only after both waits; started earlier, it would drain the pipe and the
        // waits would prove nothing.
        pipe.StartReading();
        for (auto& r : reporting) {
            r.wait();
        }
    }
    std::fclose(out);
    const std::vector<std::string> lines = Lines(pipe.ReadAfterFilling());
    ASSERT_EQ(lines.size(), 2u * kLines);
    // The two channels may interleave freely, so each has its own counter for the next line
    // expected.
    std::map<std::string, int> next{{"north", 0}, {"south", 0}};
    for (const std::string& line : lines) {
        const std::string head = "2024-05-01 08:09:10 ";
        ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
        const std::string name = line.substr(head.size(), 5);
        ASSERT_TRUE(next.count(name)) << line;
        EXPECT_EQ(line, head + name + ": line " + std::to_string(next[name]++));
    }
    EXPECT_EQ(next["north"], kLines);
    EXPECT_EQ(next["south"], kLines);
}

// The runner's messages from a channel's thread (a port lost, an outcome) are queued for
// stderr like its lines; the main thread's are written before it goes on.
TEST(ConsoleWriter, ChannelMessagesDoNotWaitForAStalledStderr) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    // Anything still queued or buffered for stderr must leave before descriptor 2 is redirected,
    // or it would land in the pipe and shift the lines compared by index.
    StderrWriter().Flush();
    std::fflush(stderr);
    StalledPipe pipe;
    const int savedStderr = dup(2);
    ASSERT_GE(savedStderr, 0);
    ASSERT_EQ(dup2(pipe.WriteEnd(), 2), 2);
    pipe.CloseWriteEnd();
    constexpr int kMessages = 500;
    auto sending = std::async(std::launch::async, [] {
        // This is called inside the task because it applies to the calling thread; the main
        // thread's message below keeps its direct path.
        QueueMessagesOfThisThread();
        for (int i = 0; i < kMessages; ++i) {
            RunnerMessage("port 1 lost: " + std::to_string(i));
        }
    });
    EXPECT_EQ(sending.wait_for(kPatience), std::future_status::ready)
        << "a channel's message waited for stderr";
    pipe.StartReading();
    sending.wait();
    // This must follow StartReading, since a direct write to the full pipe would block the main
    // thread. Stderr is restored right after, so the message has to be out by then.
    RunnerMessage("stopped");  // the main thread's: written when it returns
    // Descriptor 2 was the last write end of the pipe, so restoring it also gives the reader its
    // end of file.
    dup2(savedStderr, 2);
    close(savedStderr);
    const std::vector<std::string> lines = Lines(pipe.ReadAfterFilling());
    ASSERT_EQ(lines.size(), kMessages + 1u);
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)],
                  "2024-05-01 08:09:10 qvrhost: port 1 lost: " + std::to_string(i));
    }
    EXPECT_EQ(lines.back(), "2024-05-01 08:09:10 qvrhost: stopped");
}

// Past its bound the queue makes the caller wait for room; no line is dropped.
TEST(ConsoleWriter, AFullQueueWaitsForRoomAndLosesNothing) {
    StalledPipe pipe;
    std::FILE* out = fdopen(dup(pipe.WriteEnd()), "w");
    ASSERT_NE(out, nullptr);
    pipe.CloseWriteEnd();
    constexpr int kLines = 300;
    {
        ConsoleWriter writer(out, "test writer", 2);
        auto queueing = std::async(std::launch::async, [&writer] {
            for (int i = 0; i < kLines; ++i) {
                writer.Queue("line " + std::to_string(i) + "\n");
            }
        });
        // The timeout is the result wanted here, so the wait is short: a passing run spends all of
        // it.
        EXPECT_EQ(queueing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "300 lines cannot all wait in a queue of 2";
        pipe.StartReading();
        queueing.wait();
        const std::uint64_t last = writer.Queue("last\n");
        // Waiting on the number Queue returned for the last line covers the case where a caller
        // needs to know its text is out.
        writer.WaitWritten(last);
    }
    std::fclose(out);
    const std::vector<std::string> lines = Lines(pipe.ReadAfterFilling());
    ASSERT_EQ(lines.size(), kLines + 1u);
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
    }
    EXPECT_EQ(lines.back(), "last");
}

}  // namespace
