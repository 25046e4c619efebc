/*
 * Keeps each reported line in a vector behind one mutex and hands out copies, so a caller can walk
 * a result while other threads go on reporting. The getters by kind filter that vector, and the
 * text getters reduce their results, so the order of arrival holds throughout.
 */
#include "tests/support/LogCapture.h"

#include <string>

void LogCapture::Report(const CQVRAcqThread& channel, int kind, int id, int level,
                        const Text& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(LogLine{&channel, kind, id, level, text});
    // Entered under the lock, so the journal receives the lines in the order of m_lines.
    if (m_journal != nullptr) {
        m_journal->Add(kind == 1 ? "channel log: " + text
                                 : "rtu log " + std::to_string(id) + ": " + text);
    }
}

void LogCapture::SetJournal(EventLog* journal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal = journal;
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<LogLine> LogCapture::LinesOfKind(int kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LogLine> out;
    for (const LogLine& line : m_lines) {
        if (line.kind == kind) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<LogLine> LogCapture::ChannelLines() const {
    // No lock here: LinesOfKind takes the mutex, which is not recursive, so locking it first would
    // deadlock.
    return LinesOfKind(1);
}

std::vector<LogLine> LogCapture::RtuLines() const {
    return LinesOfKind(2);
}

StringList LogCapture::ChannelTexts() const {
    StringList texts;
    for (const LogLine& line : ChannelLines()) {
        texts.push_back(line.text);
    }
    return texts;
}

StringList LogCapture::RtuTexts() const {
    StringList texts;
    for (const LogLine& line : RtuLines()) {
        texts.push_back(line.text);
    }
    return texts;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}
