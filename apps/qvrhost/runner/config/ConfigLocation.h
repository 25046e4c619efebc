#pragma once

#include <string>

namespace qvr::runner {

// The configuration used without --config: /etc/qvr/qvrhost.toml on POSIX systems,
// %ProgramData%\qvrhost\qvrhost.toml on Windows (empty when ProgramData is not set).
std::string DefaultConfigPath();

}  // namespace qvr::runner
