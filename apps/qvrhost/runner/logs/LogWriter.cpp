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

LogWriter::LogWriter(std::FILE* out, std::string logDir, LogFiles::Notice fileNotice)
    : m_outIsJournal(IsJournalStream(out, std::getenv("JOURNAL_STREAM"))),
      m_logDir(std::move(logDir)),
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
    m_names[&channel] = GbkToUtf8(name);
}

void LogWriter::ForgetChannel(const CQVRAcqThread& channel) {
    std::unique_lock<std::shared_mutex> lock(m_namesMutex);
    m_names.erase(&channel);
}

std::string LogWriter::NameOf(const CQVRAcqThread& channel) const {
    std::shared_lock<std::shared_mutex> lock(m_namesMutex);
    const auto it = m_names.find(&channel);
    return it == m_names.end() ? std::string() : it->second;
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
