// Rotation of a log file by size: before a line that would take the file past its limit, the
// file moves aside as NAME.1, the older ones one number up (NAME.1 to NAME.2, ...), the
// oldest past the count kept is removed, and the line starts a new file. A line is never
// split between two files, and a line longer than the limit has a file of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Result.h"

namespace qvr::runner {

struct LogRotation {
    std::uint64_t maxSize = 0;  // bytes; 0: never rotated by size
    int keep = 0;               // rotated files kept; 0: a full file is removed
};

// Whether a file of size bytes moves aside before a line of lineBytes is appended.
bool RotationDue(const LogRotation& rotation, std::uint64_t size, std::size_t lineBytes);

// The file at path (UTF-8) moved aside as path.1, after path.N moved to path.N+1 for N below
// keep and path.keep removed; with keep 0 the file is removed. The file must not be open on
// Windows (an open file cannot be renamed there). A name missing in the chain is skipped.
Result<> ShiftLogFiles(const std::string& path, int keep);

}  // namespace qvr::runner
