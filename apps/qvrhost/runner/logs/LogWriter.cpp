#include "logs/LogWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/ConsoleWriter.h"
#include "core/TextCodec.h"
#include "host/AcqThread.h"
#include "host/ChannelIdentity.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {

bool StderrIsJournal() {
    static const bool journal = IsJournalStream(stderr, std::getenv("JOURNAL_STREAM"));
    return journal;
}

std::string PriorityPrefix(LogPriority priority) {
    return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

// A thread that carries traffic only queues its line; any other's is written before it goes on.
void WriteStderr(std::string line) {
    if (MessagesOfThisThreadAreQueued()) {
        StderrWriter().Queue(std::move(line));
    } else {
        StderrWriter().Write(std::move(line));
    }
}
}  // namespace

bool IsJournalStream(std::FILE* stream, const char* journalStream) {
    if (!stream || !journalStream) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2) {
        return false;
    }
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

void RunnerMessage(const std::string& utf8, LogPriority priority) {
    const std::string head =
        StderrIsJournal() ? PriorityPrefix(priority) : DateTime::Now().Format() + " ";
    // Names, device paths and reasons in a message come from outside: escaped like log texts.
    WriteStderr(head + "qvrhost: " + EscapeControlBytes(utf8) + "\n");
}

void RunnerErrorLine(const std::string& utf8) {
    WriteStderr((StderrIsJournal() ? PriorityPrefix(LogPriority::Error) : "") + utf8 + "\n");
}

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

std::string LogWriter::FileNameOf(const std::string& source) {
    std::string name;
    for (char c : source) {
        const bool plain = c == '-' || c == '_' || c == '.' || (c >= '0' && c <= '9') ||
                           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           static_cast<unsigned char>(c) >= 0x80;
        name += plain ? c : '_';
    }
    if (name.empty() || name[0] == '.') {
        name.insert(0, "_");
    }
    return name + ".log";
}

void LogWriter::Report(const CQVRAcqThread& channel, int kind, int id, int /*level*/,
                       const Text& text) {
    if (m_observer) {
        m_observer(channel, kind, text);
    }
    const std::string source = SourceOf(channel, kind == kLogRtu ? kLogRtu : kLogChannel, id);
    const std::string utf8 = GbkToUtf8(text);
    const std::string body = EscapeControlBytes(source) + ": " + EscapeControlBytes(utf8) + "\n";
    if (m_bus) {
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
            m_files->Append(FileNameOf(source), stamped);
        }
    }
}

}  // namespace qvr::runner
