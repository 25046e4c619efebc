/*
 * Takes log lines from many threads into one bounded queue, which a single writer thread empties
 * into one file per name. Append queues a line or counts it as lost; WriterLoop takes lines in
 * order, rotates the file if due and writes with the mutex released, so callers do not wait for
 * the disk. Sequence numbers link the two sides: they decide when a loss is over and its count can
 * be told. Reopen travels through the same queue as an item with an empty name.
 */
#include "logs/LogFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/FileOpening.h"
#include "core/RunnerSignalsBlocked.h"
#include "host/ThreadName.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

LogFiles::LogFiles(std::string dir, std::size_t queueLines, Notice notice)
    : m_dir(std::move(dir)),
      m_capacity(queueLines > 0 ? queueLines : 1),
      m_notice(notice ? std::move(notice) : Notice([](const std::string& message) {
          RunnerMessage(message, LogPriority::Error);
      })) {
    // The stop signals belong to the main thread.
    RunnerSignalsBlocked blocked;
    m_writer = std::thread([this] {
        NameThisThread("log files");
        WriterLoop();
    });
}

// The writer leaves its loop only when the queue is empty, so joining it first gets the waiting
// lines written. After the join no other thread uses the descriptors.
LogFiles::~LogFiles() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_queued.notify_all();
    m_writer.join();
    for (auto& entry : m_files) {
        if (entry.second.fd >= 0) {
            close(entry.second.fd);
        }
    }
}

void LogFiles::Append(const std::string& fileName, std::string line) {
    std::optional<std::string> notice;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.size() < m_capacity) {
            m_queue.push_back({fileName, std::move(line), m_nextSeq++});
            m_queued.notify_one();
            return;
        }
        // Lines queued before this one may still be written; the loss is over only once a
        // line queued after it is.
        File& file = m_files[fileName];
        ++file.lost;
        file.lossSeq = m_nextSeq;
        if (!file.told) {
            file.told = true;
            notice = "log file " + m_dir + "/" + fileName +
                     ": cannot keep up; lines are dropped until it takes lines again";
        }
    }
    Tell(notice);
}

void LogFiles::Flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The queue alone is not enough: the line being written has already left it.
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

void LogFiles::Reopen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Not bounded by the capacity: it holds no line, and must not be lost.
    m_queue.push_back({std::string(), std::string(), m_nextSeq});
    m_queued.notify_one();
}

void LogFiles::SetRotation(const LogRotation& rotation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rotation = rotation;
}

// Called by the writer with the mutex held. The entries stay, so loss counts survive a reopen.
void LogFiles::CloseFiles() {
    for (auto& entry : m_files) {
        if (entry.second.fd >= 0) {
            close(entry.second.fd);
        }
        entry.second.fd = -1;
    }
}

void LogFiles::WriterLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) {
            return;  // stopped, and everything queued is written
        }
        Queued item = std::move(m_queue.front());
        m_queue.pop_front();
        if (item.fileName.empty()) {
            CloseFiles();
            if (m_queue.empty()) {
                m_idle.notify_all();
            }
            continue;
        }
        m_writing = true;
        File& file = m_files[item.fileName];  // a map keeps its elements in place
        const std::string path = m_dir + "/" + item.fileName;
        // Copied under the mutex, since SetRotation may change it during the write.
        const LogRotation rotation = m_rotation;
        lock.unlock();
        Tell(RotateIfDue(file, path, item.line.size(), rotation));
        const Result<> written = WriteLine(file, path, item.line);
        lock.lock();
        std::optional<std::string> notice;
        if (!written) {
            ++file.lost;
            file.lossSeq = std::max(file.lossSeq, item.seq + 1);
            if (!file.told) {
                file.told = true;
                notice = "log file " + path + ": cannot write: " + written.error() +
                         "; lines are dropped until it takes lines again";
            }
        } else if (file.lost > 0 && item.seq >= file.lossSeq) {
            notice = "log file " + path + ": writing again, " + std::to_string(file.lost) +
                     " line(s) lost";
            file.lost = 0;
            file.told = false;
        }
        // The notice runs without the mutex, so it may call Append. m_writing is still true, so a
        // Flush from inside it would wait forever.
        if (notice) {
            lock.unlock();
            Tell(notice);
            lock.lock();
        }
        m_writing = false;
        if (m_queue.empty()) {
            m_idle.notify_all();
        }
    }
}

std::optional<std::string> LogFiles::RotateIfDue(File& file, const std::string& path,
                                                 std::size_t lineBytes,
                                                 const LogRotation& rotation) {
    if (rotation.maxSize == 0) {
        return std::nullopt;
    }
    // Opened before the size check so that a file left by an earlier run counts with its present
    // size.
    if (file.fd < 0) {
        file.fd = OpenForAppend(path);
        if (file.fd < 0) {
            return std::nullopt;  // WriteLine tries again and tells why
        }
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 ||
        !RotationDue(rotation, static_cast<std::uint64_t>(st.st_size), lineBytes)) {
        return std::nullopt;
    }
    // Closed first: Windows renames no open file. The line opens the new file.
    close(file.fd);
    file.fd = -1;
    const Result<> shifted = ShiftLogFiles(path, rotation.keep);
    if (shifted) {
        file.rotationTold = false;
        return std::nullopt;
    }
    // Rotation is tried again with each line that is due, but a lasting failure is told once,
    // until a rotation succeeds.
    if (file.rotationTold) {
        return std::nullopt;
    }
    file.rotationTold = true;
    return "log file " + path + ": cannot rotate: " + shifted.error() + "; its lines go on into it";
}

Result<> LogFiles::WriteLine(File& file, const std::string& path, const std::string& line) {
    if (file.fd < 0) {
        file.fd = OpenForAppend(path);
        if (file.fd < 0) {
            return Failure{std::string("cannot open: ") + std::strerror(errno)};
        }
    }
    ssize_t n;
    // A signal that interrupts the write before any byte is written only means trying again.
    do {
        n = write(file.fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) {
        return {};
    }
    if (n < 0) {
        const int err = errno;
        // Opened afresh for the next line: the file system may have been remounted.
        close(file.fd);
        file.fd = -1;
        return Failure{std::strerror(err)};
    }
    // A torn line: cut it off again, so that the file holds whole lines only.
    struct stat st {};
    // Append mode put the torn part at the end. If 40 of 100 bytes went into a file of 960, its
    // size is now 1000 and is cut back to 960.
    if (fstat(file.fd, &st) == 0 && st.st_size >= n) {
        if (ftruncate(file.fd, st.st_size - n) != 0) {
            const int err = errno;
            return Failure{"wrote " + std::to_string(n) + " of " + std::to_string(line.size()) +
                           " bytes and could not cut them off: " + std::strerror(err)};
        }
    }
    return Failure{"wrote only " + std::to_string(n) + " of " + std::to_string(line.size()) +
                   " bytes"};
}

void LogFiles::Tell(const std::optional<std::string>& notice) {
    if (notice) {
        m_notice(*notice);
    }
}

}  // namespace qvr::runner
