// The one line a configuration error is told in: "FILE:LINE: key: what is wrong".
#pragma once

#include <string>

#include "host/Text.h"

namespace qvr::runner {

// A key or value quoted in the file may hold control characters (a newline, say): they are
// written as \xHH, so that every error stays one line.
std::string ConfigErrorLine(const Text& file, int line, const std::string& key,
                            const std::string& what);

}  // namespace qvr::runner
