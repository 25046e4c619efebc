// Lines for one of the runner's streams (stdout, stderr), written on a thread of their own.
//
// A line is queued and the caller goes on, so that a terminal, pipe or journal that does not
// read never holds up a channel's thread while the queue has room; when it has none, the
// caller waits for room, so that no line is lost. Lines are written in the order they were
// queued, each whole with one write call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qvr::runner {

class ConsoleWriter {
public:
    static constexpr std::size_t kDefaultQueueLines = 4096;
    // Called on the writing thread before each line, the stream flushed: where the file under
    // the stream may be rotated or reopened, between two lines.
    using BeforeLine = std::function<void(std::size_t lineBytes)>;

    // stream is not owned; threadName: how the system's tools show the writer's thread.
    ConsoleWriter(std::FILE* stream, const char* threadName,
                  std::size_t queueLines = kDefaultQueueLines);
    // Writes what is queued, then stops.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // Queues bytes (whole lines, with their newlines); waits only while queueLines lines are
    // waiting already. Gives the line's number for WaitWritten.
    std::uint64_t Queue(std::string bytes);
    // Waits until the line of that number, and every line before it, is written.
    void WaitWritten(std::uint64_t line);
    // Writes bytes before it returns, after every line queued before them: at once on the
    // calling thread when nothing waits and the writer is idle, else queued and waited for.
    void Write(std::string bytes);
    // Waits until every line queued so far is written.
    void Flush();
    // From the next line on (null: none). Returns once no line is being written with the one
    // set before, so that what that one refers to may go.
    void SetBeforeLine(BeforeLine hook);

private:
    void WriterLoop();
    void WriteLine(const std::string& bytes, const BeforeLine& hook);

    std::FILE* m_stream;
    std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_queued;  // the writer: a line is waiting, or stop
    std::condition_variable m_room;    // submitters: the queue has room
    std::condition_variable m_wrote;   // waiters: lines were written
    std::deque<std::string> m_queue;
    std::uint64_t m_next = 0;          // number of the next line queued
    std::uint64_t m_writtenLines = 0;  // lines written so far
    bool m_writing = false;            // the writer, or a Write at once, is writing
    bool m_stop = false;
    BeforeLine m_beforeLine;
    std::thread m_writer;
};

// The runner's stderr writer, made at first use and never destroyed (its lines are written
// out at exit).
ConsoleWriter& StderrWriter();

// From now on, the runner's messages (RunnerMessage) of the calling thread are queued without
// waiting for them to be written. For the threads that carry the traffic (channels, control
// socket, broker); any other thread's messages are written before RunnerMessage returns, as a
// message before an exit must be.
void QueueMessagesOfThisThread();
bool MessagesOfThisThreadAreQueued();

}  // namespace qvr::runner
