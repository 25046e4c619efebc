// [logs]: the files of the log directory rotate by size. Past max_size a file moves aside
// as NAME.log.1 (the older ones to .2, .3, ...), keep of them are kept, and the next line
// starts a new NAME.log. On Windows nothing else rotates them, so they do by default; on
// Linux logrotate does (the package's file), so size rotation is off unless asked for.
#pragma once

#include <cstdint>
#include <string>

#include "core/Result.h"

namespace qvr::runner {

#ifdef _WIN32
constexpr std::uint64_t kDefaultLogMaxSize = 10u * 1024 * 1024;
#else
constexpr std::uint64_t kDefaultLogMaxSize = 0;
#endif
constexpr int kDefaultLogKeep = 5;
// The smallest max_size other than 0 (a few lines): a smaller one is surely a slip.
constexpr std::uint64_t kMinLogMaxSize = 1024;
constexpr int kMaxLogKeep = 999;

struct LogsSection {
    std::uint64_t maxSize = kDefaultLogMaxSize;  // bytes; 0: never rotated by size
    int keep = kDefaultLogKeep;                  // rotated files kept; 0: none
    int line = 0;
};

// "10M", "512K", "1G" (powers of 1024, upper or lower case, an optional B after them:
// "10MB"), or a number of bytes ("1048576"); "0" turns size rotation off.
Result<std::uint64_t> ParseLogSize(const std::string& text);

}  // namespace qvr::runner
