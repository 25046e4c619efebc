// A configuration file read from disk: its bytes, its syntax, its sections and the cross
// references among its records, in one call.
#pragma once

#include <string>

#include "config/RunnerConfig.h"
#include "core/Result.h"
#include "host/Text.h"

namespace qvr::runner {

// Reads and checks a file's syntax, keys, types and the cross references among its own
// records. On failure one line "FILE:LINE: key: what is wrong", or, when the path names no
// regular file that can be read, "FILE: not a regular file" or "FILE: cannot open: REASON".
Result<RunnerConfig> LoadRunnerConfig(const Text& path);

// The whole content of the regular file at path (symlinks followed), opened without blocking;
// a directory, device, FIFO or socket is refused before it is opened.
Result<std::string> ReadConfigFile(const Text& path);

}  // namespace qvr::runner
