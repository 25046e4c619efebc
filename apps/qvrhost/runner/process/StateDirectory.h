// STATE_DIRECTORY: where the service manager keeps the runner's state (systemd sets it for
// the unit; the Windows service sets it to its data directory). The ledger file goes there
// when the configuration names none.
#pragma once

#include <optional>
#include <string>

namespace qvr::runner {

// The variable's value in UTF-8 (on Windows read as wide text, so that a directory outside
// the code page is read whole); none when it is not set.
std::optional<std::string> StateDirectory();

}  // namespace qvr::runner
