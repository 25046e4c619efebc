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
// "TIME qvrhost: TEXT" ("<P>qvrhost: TEXT" under the journal), safe from any thread. A
// warning or an error is told to the service log too, when one is set.
void RunnerMessage(const std::string& utf8, LogPriority priority = LogPriority::Info);
// "qvrhost: TEXT" on a line of its own, the text escaped, without a time stamp ("<P>" in
// front of it under the journal): what the program says of the way it was started, before a
// run (a refused option, a service that cannot be installed).
void ProgramLine(const std::string& utf8, LogPriority priority = LogPriority::Error);
// A line of its own on stderr, such as "FILE:LINE: key: what is wrong"; "<3>" in front of it
// under the journal.
void RunnerErrorLine(const std::string& utf8);
// Lines of the runner's own as they are (the status table, each line with its newline), on
// stderr after the messages before them.
void RunnerText(const std::string& lines);

// Where the runner's warnings and errors are told besides stderr while it runs as a service
// whose manager keeps a log of its own (the Windows Application log): called on the message's
// thread with its priority and its text, escaped, without time or name. Null, the default:
// nothing more is told, as in a console or under the journal, which reads stderr itself.
using ServiceLogSink = void (*)(LogPriority priority, const std::string& text);
void SetServiceLogSink(ServiceLogSink sink);

}  // namespace qvr::runner
