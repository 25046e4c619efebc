// The runner's own message line on stderr: stamped with the time, or with its syslog priority
// when stderr is the journal's stream, its text escaped.
#pragma once

#include <cstdio>
#include <string>

namespace qvr::runner {

// Syslog priorities of the runner's lines under the journal.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// "<6>": the prefix that gives a line its priority under the journal.
std::string PriorityPrefix(LogPriority priority);

// True when stream is the file that JOURNAL_STREAM ("DEVICE:INODE") names.
bool IsJournalStream(std::FILE* stream, const char* journalStream);

// The runner's own messages (start, stop, port outages, outcomes): stderr, one line each,
// "TIME qvrhost: TEXT" ("<P>qvrhost: TEXT" under the journal), safe from any thread.
void RunnerMessage(const std::string& utf8, LogPriority priority = LogPriority::Info);
// A line of its own on stderr, such as "FILE:LINE: key: what is wrong"; "<3>" in front of it
// under the journal.
void RunnerErrorLine(const std::string& utf8);
// Lines of the runner's own as they are (the status table, each line with its newline), on
// stderr after the messages before them.
void RunnerText(const std::string& lines);

}  // namespace qvr::runner
