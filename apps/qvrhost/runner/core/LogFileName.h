// The name of the file in the log directory that one source's lines go to.
#pragma once

#include <string>

namespace qvr::runner {

// The source's name ("RTU 7", a channel's name in UTF-8) with '/' and the like made harmless,
// and ".log" after it.
std::string LogFileNameOf(const std::string& source);

}  // namespace qvr::runner
