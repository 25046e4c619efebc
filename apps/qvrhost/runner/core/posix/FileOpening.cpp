/*
 * Opens files as raw POSIX descriptors and tells regular files and directories from everything
 * else, by path or by an open descriptor. The two opens report failure as -1 with errno set,
 * LookAtFile returns the errno itself, and MakeDirectories puts the reason in its Failure.
 */
#include "core/FileOpening.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qvr::runner {

int OpenForAppend(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
}

int OpenForReading(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO that has no writer from hanging.
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

int LookAtFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno;
    }
    return S_ISREG(st.st_mode) ? kRegularFile : kNotRegularFile;
}

bool IsRegularFile(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectoryPath(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> MakeDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return Failure{ec.message()};
    }
    if (!IsDirectoryPath(path)) {
        return Failure{"not a directory"};
    }
    return {};
}

}  // namespace qvr::runner
