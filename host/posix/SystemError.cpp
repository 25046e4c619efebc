/*
 * Turns an errno value into one line for messages, the symbolic name where the table has it,
 * followed by the system's own text.
 */
#include "host/SystemError.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char* ErrnoName(int e) {
    switch (e) {
        case EIO:
            return "EIO";
        case ENXIO:
            return "ENXIO";
        case ENODEV:
            return "ENODEV";
        case ENOENT:
            return "ENOENT";
        case EBUSY:
            return "EBUSY";
        case EACCES:
            return "EACCES";
        case EPERM:
            return "EPERM";
        case EINVAL:
            return "EINVAL";
        case EBADF:
            return "EBADF";
        case EAGAIN:
            return "EAGAIN";
        case EINTR:
            return "EINTR";
        case ENOTTY:
            return "ENOTTY";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        default:
            return nullptr;
    }
}

Text ErrnoText(int e) {
    static std::mutex mutex;  // strerror's buffer is shared
    std::lock_guard<std::mutex> lock(mutex);
    // The text is copied into the returned Text before the lock is released, so a later strerror
    // cannot change it.
    return std::strerror(e);
}

}  // namespace

Text DescribeSystemError(int code) {
    const char* name = ErrnoName(code);
    // EBUSY starts with "EBUSY: "; a code outside the table, such as 32, starts with "errno 32: ".
    return (name ? Text(name) : "errno " + std::to_string(code)) + ": " + ErrnoText(code);
}
