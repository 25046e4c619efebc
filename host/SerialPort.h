// The serial-port seam: the one interface through which the host reaches a port.
// The POSIX backend (host/posix/) and the in-memory port of the tests implement it; a Windows
// backend can sit behind it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QvrBaseApi.h"
#include "Text.h"

// What went wrong, as a small closed set; the system's own code (errno, GetLastError) is kept
// beside it.
enum class PortError {
    None,
    NotFound,     // no such device (path missing, dangling link)
    Busy,         // in use by another channel or program
    Permission,   // not allowed to open it
    BadSettings,  // baud rate or format the device refuses
    Gone,         // the device went away (EIO, ENXIO, ENODEV, hang-up): close and reopen later
    Io,           // another I/O error
    NotOpen,      // an operation on a closed port
};

struct PortStatus {
    PortError error = PortError::None;
    int sysError = 0;
    bool ok() const { return error == PortError::None; }
};

// "device gone (EIO: Input/output error)" and the like.
QVRBASE_API Text DescribePortStatus(const PortStatus& status);

// The output queue as GetCommChState reports it.
struct PortOutputState {
    std::uint32_t errors = 0;   // first word: error flags, 0 when none
    std::uint32_t pending = 0;  // second word: non-zero while earlier bytes still wait to leave
};

class QVRBASE_API ISerialPort {
public:
    virtual ~ISerialPort() = default;

    virtual PortStatus Open() = 0;
    virtual bool IsOpen() const = 0;
    // A handle for the channel's m_hComm while open (a file descriptor on POSIX); -1 closed.
    virtual std::intptr_t Handle() const = 0;
    // Appends what the port holds now, without waiting. No bytes is success. "Try again" and
    // interrupted reads are not errors. On error nothing is appended.
    virtual PortStatus ReadAvailable(ByteBuffer& out) = 0;
    // Writes the whole buffer; a partial write is an error.
    virtual PortStatus Write(const std::uint8_t* data, std::size_t length) = 0;
    virtual PortStatus OutputState(PortOutputState& state) = 0;
    virtual void Close() = 0;
    // What the system's wait takes to learn of input (a descriptor on POSIX, an event handle
    // on Windows); -1 when the port cannot tell of input. Asking may prepare the wait (on
    // Windows it starts the overlapped wait for a received character), so it is not const.
    virtual std::intptr_t InputWaitable() { return -1; }
    // A name for messages: the device path, say.
    virtual Text Describe() const = 0;
};
