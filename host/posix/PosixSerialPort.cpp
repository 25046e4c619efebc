#include "PosixSerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "TermiosSettings.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace {

PortStatus StatusOf(PortError error, int sysError) {
    PortStatus status;
    status.error = error;
    status.sysError = sysError;
    return status;
}

// An open that fails: what the errno says about the device.
PortError ClassifyOpenErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            return PortError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return PortError::Permission;
        case EBUSY:
        case EWOULDBLOCK:
            return PortError::Busy;
        default:
            return PortError::Io;
    }
}

// A read, write or ioctl that fails on an open port.
PortError ClassifyIoErrno(int err) {
    switch (err) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EBADF:
            return PortError::Gone;
        default:
            return PortError::Io;
    }
}

// USB adapters buffer input for a while unless asked not to; devices without the serial
// ioctls (pseudo-terminals among them) simply stay as they are.
bool RequestLowLatency(int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial;
    std::memset(&serial, 0, sizeof serial);
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        return false;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
#else
    (void)fd;
    return false;
#endif
}

bool WaitWritable(int fd, int timeoutMs) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & POLLOUT) != 0;
}

// What the line has now, without waiting: poll's revents for POLLIN, 0 when nothing. When
// poll itself fails, input is assumed, so that a read finds out.
short ReadinessNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, 0);
    if (rc < 0) {
        return POLLIN;
    }
    return rc == 0 ? 0 : p.revents;
}

// POLLHUP without pending input: the other side of the line is gone.
bool HangUpWithoutInputIn(short revents) {
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (revents & POLLIN) == 0;
}

bool HungUpWithoutInput(int fd) {
    return HangUpWithoutInputIn(ReadinessNow(fd));
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PosixSerialPort::PosixSerialPort(Text devicePath, SerialSettings settings)
    : m_path(std::move(devicePath)), m_settings(settings) {}

PosixSerialPort::~PosixSerialPort() {
    Close();
}

PortStatus PosixSerialPort::Fail(PortStatus status, const char* what) {
    m_lastError = m_path + ": " + what + " (" + DescribePortStatus(status) + ")";
    return status;
}

PortStatus PosixSerialPort::Succeed() {
    m_lastError.clear();
    return PortStatus();
}

PortStatus PosixSerialPort::Open() {
    if (IsOpen()) {
        return Succeed();
    }
    termios tio{};
    if (!BuildTermios(m_settings, tio)) {
        return Fail(StatusOf(PortError::BadSettings, EINVAL), "settings not supported here");
    }
    // open() follows a symbolic link afresh every time.
    const int fd = open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return Fail(StatusOf(ClassifyOpenErrno(err), err), "cannot open");
    }
    // The advisory lock keeps out other programs that lock too (and root, which TIOCEXCL does
    // not stop); TIOCEXCL keeps out those that do not lock. Either alone leaves a gap.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        return Fail(StatusOf(err == EWOULDBLOCK ? PortError::Busy : PortError::Io, err),
                    "in use by another channel or program");
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        const int err = errno;
        close(fd);
        return Fail(
            StatusOf(err == ENOTTY ? PortError::Io : ClassifyOpenErrno(err), err),
            err == ENOTTY ? "not a terminal device" : "cannot take the device for exclusive use");
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ioctl(fd, TIOCNXCL);
        close(fd);
        return Fail(StatusOf(err == EINVAL ? PortError::BadSettings : ClassifyIoErrno(err), err),
                    "the device refuses the settings");
    }
    m_lowLatencyActive = m_settings.lowLatency && RequestLowLatency(fd);
    m_fd = fd;
    return Succeed();
}

PortStatus PosixSerialPort::ReadAvailable(ByteBuffer& out) {
    if (!IsOpen()) {
        return Fail(StatusOf(PortError::NotOpen, 0), "read");
    }
    const short ready = ReadinessNow(m_fd);
    if (HangUpWithoutInputIn(ready)) {
        return Fail(StatusOf(PortError::Gone, EIO), "hung up");
    }
    // Most steps find nothing: the poll said so, and a read would only say it again.
    if ((ready & POLLIN) == 0) {
        return Succeed();
    }
    ByteBuffer taken;
    std::uint8_t chunk[4096];
    while (taken.size() < kReadCapPerCall) {
        const ssize_t n = read(m_fd, chunk, sizeof chunk);
        if (n > 0) {
            taken.insert(taken.end(), chunk, chunk + n);
            // Less than asked for: that was all the line had; what comes after it is the
            // next step's.
            if (static_cast<std::size_t>(n) < sizeof chunk) {
                break;
            }
            continue;
        }
        const int err = n == 0 ? EIO : errno;
        if (n < 0 && err == EINTR) {
            continue;
        }
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            break;
        }
        // Bytes read before the failure are handed out; the next read reports it again.
        if (!taken.empty()) {
            break;
        }
        return Fail(StatusOf(n == 0 ? PortError::Gone : ClassifyIoErrno(err), err),
                    n == 0 ? "hung up" : "read failed");
    }
    out.insert(out.end(), taken.begin(), taken.end());
    return Succeed();
}

PortStatus PosixSerialPort::Write(const std::uint8_t* data, std::size_t length) {
    if (!IsOpen()) {
        return Fail(StatusOf(PortError::NotOpen, 0), "write");
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_writeTimeoutMs);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = write(m_fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int err = n == 0 ? EAGAIN : errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            return Fail(StatusOf(ClassifyIoErrno(err), err), "write failed");
        }
        if (!WaitWritable(m_fd, MillisecondsLeft(deadline))) {
            if (HungUpWithoutInput(m_fd)) {
                return Fail(StatusOf(PortError::Gone, EIO), "hung up");
            }
            return Fail(StatusOf(PortError::Io, ETIMEDOUT), "write timed out");
        }
    }
    return Succeed();
}

PortStatus PosixSerialPort::OutputState(PortOutputState& state) {
    if (!IsOpen()) {
        return Fail(StatusOf(PortError::NotOpen, 0), "output state");
    }
    int queued = 0;
    if (ioctl(m_fd, TIOCOUTQ, &queued) != 0) {
        const int err = errno;
        return Fail(StatusOf(ClassifyIoErrno(err), err), "output queue unreadable");
    }
    state.errors = 0;
    state.pending = queued > 0 ? static_cast<std::uint32_t>(queued) : 0;
    return Succeed();
}

void PosixSerialPort::Close() {
    if (m_fd < 0) {
        return;
    }
    ioctl(m_fd, TIOCNXCL);
    flock(m_fd, LOCK_UN);
    close(m_fd);
    m_fd = -1;
    m_lowLatencyActive = false;
}
