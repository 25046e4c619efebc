// Where channel and RTU log lines go: one line each on stdout, "YYYY-MM-DD HH:MM:SS SOURCE:
// TEXT" in UTF-8, and with a log directory also appended to that source's own file. Both are
// queued (ConsoleWriter, LogFiles), so that neither a terminal nor a file system holds up a
// channel. When stdout is the journal's stream
// (JOURNAL_STREAM), a line starts with its syslog priority ("<6>SOURCE: TEXT") instead of the
// time, which the journal records itself.
// With an event bus, every line is also published as a log event.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/ConsoleWriter.h"
#include "core/RunnerMessage.h"
#include "events/EventBus.h"
#include "host/HostSeams.h"
#include "host/Text.h"
#include "logs/LogFiles.h"

namespace qvr::runner {

class LogWriter : public ILogSink {
public:
    // Sees every line before it is written (raw GBK), for the status counters.
    using LineObserver = std::function<void(const CQVRAcqThread& channel, int kind, const Text&)>;

    // logDir empty: out only. out is not owned; null: the files of logDir only.
    LogWriter(std::FILE* out, std::string logDir, LogFiles::Notice fileNotice = nullptr);
    ~LogWriter() override;

    // The name a channel's lines carry; set before the channel runs, and forgotten once it
    // stopped for good (other channels may be logging meanwhile).
    void NameChannel(const CQVRAcqThread& channel, const Text& name);
    void ForgetChannel(const CQVRAcqThread& channel);
    void SetLineObserver(LineObserver observer) { m_observer = std::move(observer); }
    // Where every line is also published as a log event; before the channels run.
    void SetEventBus(EventBus* bus) { m_bus = bus; }

    void Report(const CQVRAcqThread& channel, int kind, int id, int level,
                const Text& text) override;

    // Closes the log directory's files; each is opened again (created if moved away) at its
    // next line, and one that failed is tried again. For SIGHUP after log rotation.
    void ReopenFiles();
    // The size limit of the log directory's files (LogFiles::SetRotation).
    void SetRotation(const LogRotation& rotation);

    // "RTU 7", or the channel's name (UTF-8).
    std::string SourceOf(const CQVRAcqThread& channel, int kind, int id) const;
    // Waits until the lines reported so far are written to out and in their files (or counted
    // as lost).
    void FlushFiles();

private:
    bool m_outIsJournal;
    std::string m_logDir;
    // The channels' names: looked up by every line, changed when a reload adds or removes one.
    // A thread keeps the name it found last with the table's version, and takes the lock only
    // when the table changed since or it logs for another channel. So that a name it kept
    // stays readable, a name once given is kept as long as the writer (one copy per distinct
    // name: a reload that names its channels as before adds none).
    mutable std::shared_mutex m_namesMutex;
    std::map<const CQVRAcqThread*, const std::string*> m_names;
    std::set<std::string> m_givenNames;
    std::atomic<std::uint64_t> m_namesVersion;  // new at every change, unique to this writer
    std::string NameOf(const CQVRAcqThread& channel) const;  // empty when it has none
    LineObserver m_observer;
    EventBus* m_bus = nullptr;
    std::mutex m_mutex;  // a line goes into both queues before the next
    std::unique_ptr<ConsoleWriter> m_console;
    std::unique_ptr<LogFiles> m_files;
};

}  // namespace qvr::runner
