// Opening and looking at the runner's files and directories. Paths are UTF-8 text; files are
// descriptors of the C library, never inherited by programs the runner starts. Each system
// defines these in its own directory (on Windows through the wide calls, so that a path means
// the same whatever the code page, and past MAX_PATH).
#pragma once

#include <string>

#include "core/Result.h"

namespace qvr::runner {

// For appending (a log file), created when missing (mode 0644 on POSIX). -1 with errno set.
int OpenForAppend(const std::string& path);
// For reading (the configuration), without blocking on a device or a FIFO and without making
// a terminal the controlling one. -1 with errno set.
int OpenForReading(const std::string& path);

// What LookAtFile finds.
constexpr int kRegularFile = 0;
constexpr int kNotRegularFile = -1;  // a directory, a device, a FIFO, a socket
// What is at path, looked at without opening it (links followed): kRegularFile,
// kNotRegularFile, or the errno of why it cannot be looked at (ENOENT, EACCES, ...). On
// Windows a device name (NUL, CON, COM1, "com3.toml") is a device whatever the directory.
int LookAtFile(const std::string& path);
// Whether an open descriptor is a regular file's.
bool IsRegularFile(int fd);
// Whether path names a directory (links followed).
bool IsDirectoryPath(const std::string& path);
// Creates the directory and the parents it lacks; the reason when it cannot (naming the level
// that could not be made where the system tells it).
Result<> MakeDirectories(const std::string& path);

}  // namespace qvr::runner
