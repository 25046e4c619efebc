#include "SerialPort.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

const char* KindText(PortError error) {
    switch (error) {
        case PortError::None:
            return "no error";
        case PortError::NotFound:
            return "no such device";
        case PortError::Busy:
            return "held by another program";
        case PortError::Permission:
            return "permission denied";
        case PortError::BadSettings:
            return "settings refused by the device";
        case PortError::Gone:
            return "device gone";
        case PortError::Io:
            return "I/O error";
        case PortError::NotOpen:
            return "port not open";
    }
    return "unknown error";
}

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
    return std::strerror(e);
}

}  // namespace

Text DescribePortStatus(const PortStatus& status) {
    Text text = KindText(status.error);
    // A port held elsewhere is a fact about the other program; its errno (EAGAIN from the
    // lock, EBUSY from TIOCEXCL) tells the reader nothing more.
    if (status.sysErrno != 0 && status.error != PortError::Busy) {
        const char* name = ErrnoName(status.sysErrno);
        text += " (";
        text += name ? Text(name) : "errno " + std::to_string(status.sysErrno);
        text += ": " + ErrnoText(status.sysErrno) + ")";
    }
    return text;
}
