#pragma once

#include <string>

namespace qvr::runner {

// This build's help text: the Linux runner's (UsageText), or the Windows build's own, with
// COM ports, %ProgramData%, the control pipe and Ctrl+C.
std::string SystemUsageText();

}  // namespace qvr::runner
