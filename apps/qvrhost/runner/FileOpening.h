// Opening the runner's files as descriptors of the C library, never inherited by programs the
// runner starts. Each system defines these in its own directory.
#pragma once

#include <string>

namespace qvr::runner {

// For appending (a log file), created when missing (mode 0644 on POSIX). -1 with errno set.
int OpenForAppend(const std::string& path);
// For reading (the configuration), without blocking on a device or a FIFO and without making
// a terminal the controlling one. -1 with errno set.
int OpenForReading(const std::string& path);

}  // namespace qvr::runner
