// The Application log of Windows under the source "qvrhost": the runner's start and stop,
// refusals and configuration errors, for the operator who looks in Event Viewer. The message
// table (qvrhost-messages.mc, built into qvrhost.exe) gives each kind of entry one insertion
// string, the text itself.
#pragma once

#include <string>

#include "core/Result.h"

namespace qvr::runner {

enum class EventLevel { Information, Warning, Error };

// The source's name in the registry and in Event Viewer.
extern const wchar_t kEventSourceName[];

// One entry of UTF-8 text; false when the source could not be opened or the entry not written.
bool ReportEvent(EventLevel level, const std::string& utf8Text);

// The source's registry key (EventLog\Application\qvrhost) naming the program as its message
// file.
Result<> RegisterEventSource(const std::wstring& messageFile);
void UnregisterEventSource();

}  // namespace qvr::runner
