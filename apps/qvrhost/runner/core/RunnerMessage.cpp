/*
 * Builds the runner's stderr lines and hands them to StderrWriter, queued or waited for depending
 * on the calling thread. Except in RunnerText, a line starts with a priority prefix when stderr is
 * the journal's stream. RunnerMessage also passes warnings and errors to a sink held in an atomic
 * pointer, so it can be set while other threads send messages.
 */
#include "core/RunnerMessage.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "core/ConsoleWriter.h"
#include "core/TextCodec.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {

std::atomic<ServiceLogSink> g_serviceLog{nullptr};

bool StderrIsJournal() {
    // Decided at the first call and kept for the life of the process.
    static const bool journal = IsJournalStream(stderr, std::getenv("JOURNAL_STREAM"));
    return journal;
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

std::string PriorityPrefix(LogPriority priority) {
    return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

bool IsJournalStream(std::FILE* stream, const char* journalStream) {
    if (!stream || !journalStream) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    // The %c catches trailing text: "8:123" converts two items and goes on, "8:123x" converts
    // three and is refused.
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2) {
        return false;
    }
    struct stat st {};
    // The variable is inherited, so it may be set although stderr was redirected; only a matching
    // device and inode count.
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
    const std::string text = EscapeControlBytes(utf8);
    // The newline is added after escaping, which would turn it into \x0A.
    WriteStderr(head + "qvrhost: " + text + "\n");
    // Loaded once, so that the pointer tested is the one called.
    const ServiceLogSink serviceLog = g_serviceLog.load();
    if (serviceLog && priority != LogPriority::Info) {
        serviceLog(priority, text);
    }
}

void ProgramLine(const std::string& utf8, LogPriority priority) {
    const std::string head = StderrIsJournal() ? PriorityPrefix(priority) : std::string();
    WriteStderr(head + "qvrhost: " + EscapeControlBytes(utf8) + "\n");
}

void RunnerErrorLine(const std::string& utf8) {
    WriteStderr((StderrIsJournal() ? PriorityPrefix(LogPriority::Error) : "") + utf8 + "\n");
}

void RunnerText(const std::string& lines) {
    WriteStderr(lines);
}

void SetServiceLogSink(ServiceLogSink sink) {
    g_serviceLog.store(sink);
}

}  // namespace qvr::runner
