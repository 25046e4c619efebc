#include "logs/LogWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/ConsoleWriter.h"
#include "core/LogFileName.h"
#include "core/TextCodec.h"
#include "host/AcqThread.h"
#include "host/ChannelIdentity.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {

// The versions of all writers' name tables, one after another; 0 is none.
std::atomic<std::uint64_t> g_lastNamesVersion{0};

std::uint64_t NewNamesVersion() {
    return g_lastNamesVersion.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The name this thread found last. Plain values only: nothing to destroy when the thread ends.
struct NameFoundLast {
    std::uint64_t version = 0;
    const CQVRAcqThread* channel = nullptr;
    const std::string* name = nullptr;  // null: the channel has none
};
thread_local NameFoundLast t_nameFoundLast;

}  // namespace

LogWriter::LogWriter(std::FILE* out, std::string logDir, LogFiles::Notice fileNotice)
    : m_outIsJournal(IsJournalStream(out, std::getenv("JOURNAL_STREAM"))),
      m_logDir(std::move(logDir)),
      m_namesVersion(NewNamesVersion()),
      m_console(out != nullptr ? std::make_unique<ConsoleWriter>(out, "log writer") : nullptr) {
    if (!m_logDir.empty()) {
        m_files = std::make_unique<LogFiles>(m_logDir, LogFiles::kDefaultQueueLines,
                                             std::move(fileNotice));
    }
}

LogWriter::~LogWriter() = default;

void LogWriter::FlushFiles() {
    if (m_console) {
        m_console->Flush();
    }
    if (m_files) {
        m_files->Flush();
    }
}

void LogWriter::ReopenFiles() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_files) {
        m_files->Reopen();
    }
}

void LogWriter::SetRotation(const LogRotation& rotation) {
    if (m_files) {
        m_files->SetRotation(rotation);
    }
}

void LogWriter::NameChannel(const CQVRAcqThread& channel, const Text& name) {
    std::unique_lock<std::shared_mutex> lock(m_namesMutex);
    m_names[&channel] = &*m_givenNames.insert(GbkToUtf8(name)).first;
    m_namesVersion.store(NewNamesVersion(), std::memory_order_release);
}

void LogWriter::ForgetChannel(const CQVRAcqThread& channel) {
    std::unique_lock<std::shared_mutex> lock(m_namesMutex);
    m_names.erase(&channel);
    m_namesVersion.store(NewNamesVersion(), std::memory_order_release);
}

std::string LogWriter::NameOf(const CQVRAcqThread& channel) const {
    NameFoundLast& last = t_nameFoundLast;
    // Pairs with the stores above: a thread that sees the new version sees the new table.
    if (last.channel != &channel ||
        last.version != m_namesVersion.load(std::memory_order_acquire)) {
        std::shared_lock<std::shared_mutex> lock(m_namesMutex);
        const auto it = m_names.find(&channel);
        last.version = m_namesVersion.load(std::memory_order_relaxed);  // changed under the lock
        last.channel = &channel;
        last.name = it == m_names.end() ? nullptr : it->second;
    }
    return last.name ? *last.name : std::string();
}

std::string LogWriter::SourceOf(const CQVRAcqThread& channel, int kind, int id) const {
    if (kind == kLogRtu) {
        return "RTU " + std::to_string(id);
    }
    std::string name = NameOf(channel);
    if (!name.empty()) {
        return name;
    }
    return GbkToUtf8(ChannelIdentity(channel.m_strType, channel.m_nPort));
}

void LogWriter::Report(const CQVRAcqThread& channel, int kind, int id, int /*level*/,
                       const Text& text) {
    if (m_observer) {
        m_observer(channel, kind, text);
    }
    const std::string source = SourceOf(channel, kind == kLogRtu ? kLogRtu : kLogChannel, id);
    const std::string utf8 = GbkToUtf8(text);
    const std::string body = EscapeControlBytes(source) + ": " + EscapeControlBytes(utf8) + "\n";
    if (m_bus && m_bus->Wants(EventKind::Log)) {
        m_bus->Publish(MakeLogEvent(NameOf(channel), source, kind == kLogRtu ? id : 0, utf8));
    }
    const std::string stamped = DateTime::Now().Format() + " " + body;
    const std::string out = m_outIsJournal ? PriorityPrefix(LogPriority::Info) + body : stamped;
    {
        // Both queued under the same lock, so that a file holds its lines in the order of
        // stdout. Neither waits for its stream while its queue has room.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_console) {
            m_console->Queue(out);
        }
        if (m_files) {
            m_files->Append(LogFileNameOf(source), stamped);
        }
    }
}

}  // namespace qvr::runner
