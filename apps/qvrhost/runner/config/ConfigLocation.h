#pragma once

#include <optional>
#include <string>

namespace qvr::runner {

// The configuration used without --config: /etc/qvr/qvrhost.toml on POSIX systems,
// %ProgramData%\qvrhost\qvrhost.toml on Windows (none when ProgramData is not set).
std::optional<std::string> DefaultConfigPath();

}  // namespace qvr::runner
