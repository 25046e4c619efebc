// A log sink that keeps every line with its arguments.
#pragma once

#include <mutex>
#include <vector>

#include "host/HostSeams.h"
#include "host/Text.h"
#include "tests/support/EventLog.h"

struct LogLine {
    const CQVRAcqThread* channel = nullptr;
    int kind = 0;  // 1: channel line, 2: RTU line
    int id = 0;    // 0 for a channel line, the RTU id for an RTU line
    int level = 0;
    Text text;
};

class LogCapture : public ILogSink {
public:
    void Report(const CQVRAcqThread& channel, int kind, int id, int level,
                const Text& text) override;

    std::vector<LogLine> Lines() const;
    // Lines of kind 1 and kind 2.
    std::vector<LogLine> ChannelLines() const;
    std::vector<LogLine> RtuLines() const;
    // Only the texts, in order.
    StringList ChannelTexts() const;
    StringList RtuTexts() const;
    void Clear();
    // Also enters every line into journal, as "channel log: <text>" or
    // "rtu log <id>: <text>", among the events of the other seams. Null: none.
    void SetJournal(EventLog* journal);

private:
    std::vector<LogLine> LinesOfKind(int kind) const;
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
    EventLog* m_journal = nullptr;
};
