// The per-source log files of --log-dir, written on a thread of their own.
//
// A line is queued and the caller goes on at once: a slow, full or failing file system never
// holds up a channel. Each line is written whole with one write on an append-mode descriptor,
// or not at all (a partial write is cut off again). When lines of a file are lost (its writes
// fail, or the queue is full) that is told once, and when the file takes lines again one more
// notice says how many it lost. With a size limit (SetRotation) a file moves aside as
// NAME.log.1 before the line that would take it past the limit (LogRotation).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/Result.h"
#include "logs/LogRotation.h"

namespace qvr::runner {

class LogFiles {
public:
    // One line for a person (the runner's stderr by default).
    using Notice = std::function<void(const std::string& utf8)>;
    static constexpr std::size_t kDefaultQueueLines = 4096;

    // dir: where the files are; queueLines: lines that may wait before new ones are dropped.
    explicit LogFiles(std::string dir, std::size_t queueLines = kDefaultQueueLines,
                      Notice notice = nullptr);
    // Writes what is queued, then closes the files.
    ~LogFiles();
    LogFiles(const LogFiles&) = delete;
    LogFiles& operator=(const LogFiles&) = delete;

    // Queues one line (with its newline) for DIR/fileName; never waits for the file system.
    void Append(const std::string& fileName, std::string line);
    // Waits until every line queued so far has been written or counted as lost.
    void Flush();
    // Closes every file once the lines queued so far are written; the next line of each opens
    // it afresh (a new file where logrotate moved the old one away).
    void Reopen();
    // The size limit of every file, from the next line on (off until set).
    void SetRotation(const LogRotation& rotation);

private:
    struct File {
        int fd = -1;
        std::uint64_t lost = 0;     // lines lost since the last one written
        std::uint64_t lossSeq = 0;  // the loss ends with a line queued from here on
        bool told = false;          // the loss has been told
        bool rotationTold = false;  // a failed rotation has been told
    };
    struct Queued {
        std::string fileName;  // empty: close every file (Reopen)
        std::string line;
        std::uint64_t seq;
    };

    void WriterLoop();
    void CloseFiles();  // writer thread
    // Writes one line; the reason of a failure.
    Result<> WriteLine(File& file, const std::string& path, const std::string& line);
    // Moves the file aside when the line would take it past the limit; a notice of what went
    // wrong, none when nothing did or it was told already.
    std::optional<std::string> RotateIfDue(File& file, const std::string& path,
                                           std::size_t lineBytes, const LogRotation& rotation);
    void Tell(const std::optional<std::string>& notice);

    std::string m_dir;
    std::size_t m_capacity;
    Notice m_notice;
    std::mutex m_mutex;  // the queue, the files' loss counts and the stop flag
    std::condition_variable m_queued;
    std::condition_variable m_idle;
    std::deque<Queued> m_queue;
    std::uint64_t m_nextSeq = 0;  // of the next line queued
    bool m_writing = false;       // the writer holds a line taken from the queue
    bool m_stop = false;
    LogRotation m_rotation;
    std::map<std::string, File> m_files;  // descriptors: writer thread only
    std::thread m_writer;
};

}  // namespace qvr::runner
