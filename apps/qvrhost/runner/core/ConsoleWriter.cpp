#include "core/ConsoleWriter.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/RunnerSignalsBlocked.h"
#include "host/ThreadName.h"

namespace qvr::runner {

namespace {
thread_local bool t_messagesQueued = false;
// How long the writer waits, after a line woke it, for more lines to write with it.
constexpr std::chrono::microseconds kGatherTime(500);
}  // namespace

ConsoleWriter::ConsoleWriter(std::FILE* stream, const char* threadName, std::size_t queueLines)
    : m_stream(stream), m_capacity(queueLines > 0 ? queueLines : 1) {
    // The stop signals belong to the main thread.
    RunnerSignalsBlocked blocked;
    const std::string name = threadName;
    m_writer = std::thread([this, name] {
        NameThisThread(name);
        WriterLoop();
    });
}

ConsoleWriter::~ConsoleWriter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_queued.notify_all();
    m_writer.join();
}

std::uint64_t ConsoleWriter::Queue(std::string bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_room.wait(lock, [this] { return m_queue.size() < m_capacity; });
    // Only the first line of an empty queue can find the writer waiting for one: with lines
    // waiting already it is awake, gathering or writing, or waits for a write that tells it
    // when it ends. Told after the lock is let go, so that the writer, woken, does not at
    // once wait for the lock that its waker still holds.
    const bool first = m_queue.empty();
    m_queue.push_back(std::move(bytes));
    const std::uint64_t line = m_next++;
    lock.unlock();
    if (first) {
        m_queued.notify_one();
    }
    return line;
}

void ConsoleWriter::WaitWritten(std::uint64_t line) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wrote.wait(lock, [this, line] { return m_writtenLines > line; });
}

void ConsoleWriter::Write(std::string bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_queue.empty() || m_writing) {
        lock.unlock();
        WaitWritten(Queue(std::move(bytes)));
        return;
    }
    // Everything queued before is written: no need to hand the line to the writer.
    m_writing = true;
    ++m_next;
    const BeforeLine hook = m_beforeLine;
    lock.unlock();
    WriteLine(bytes, hook);
    std::fflush(m_stream);
    lock.lock();
    m_writing = false;
    ++m_writtenLines;
    m_wrote.notify_all();
    m_queued.notify_one();
}

void ConsoleWriter::Flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t end = m_next;
    m_wrote.wait(lock, [this, end] { return m_writtenLines >= end; });
}

void ConsoleWriter::WriterLoop() {
    std::vector<std::string> batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return (m_stop || !m_queue.empty()) && !m_writing; });
        if (m_queue.empty()) {
            return;  // stopped, and everything queued is written
        }
        if (!m_stop) {
            // Woken by the first line, the writer lets others join it: one wake-up and one
            // write for many lines, instead of a wake-up of this thread for every line.
            lock.unlock();
            std::this_thread::sleep_for(kGatherTime);
            lock.lock();
        }
        // Everything waiting goes in one go, with one flush at its end.
        batch.assign(std::make_move_iterator(m_queue.begin()),
                     std::make_move_iterator(m_queue.end()));
        m_queue.clear();
        m_room.notify_all();
        m_writing = true;
        const BeforeLine hook = m_beforeLine;
        lock.unlock();
        for (const std::string& line : batch) {
            WriteLine(line, hook);
        }
        std::fflush(m_stream);
        lock.lock();
        m_writing = false;
        m_writtenLines += batch.size();
        batch.clear();
        m_wrote.notify_all();
    }
}

void ConsoleWriter::WriteLine(const std::string& bytes, const BeforeLine& hook) {
    if (hook) {
        std::fflush(m_stream);
        hook(bytes.size());
    }
    std::fwrite(bytes.data(), 1, bytes.size(), m_stream);
}

void ConsoleWriter::SetBeforeLine(BeforeLine hook) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_beforeLine = std::move(hook);
    m_wrote.wait(lock, [this] { return !m_writing; });
}

ConsoleWriter& StderrWriter() {
    static ConsoleWriter* writer = [] {
        auto* made = new ConsoleWriter(stderr, "log messages");
        std::atexit([] { StderrWriter().Flush(); });
        return made;
    }();
    return *writer;
}

void QueueMessagesOfThisThread() {
    t_messagesQueued = true;
}

bool MessagesOfThisThreadAreQueued() {
    return t_messagesQueued;
}

}  // namespace qvr::runner
