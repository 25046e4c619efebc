#include "Win32SerialPort.h"

#include <windows.h>

#include <utility>

namespace {

PortStatus StatusOf(PortError error, DWORD code) {
    PortStatus status;
    status.error = error;
    status.sysError = static_cast<int>(code);
    return status;
}

// An open that fails: what the code says about the port.
PortError ClassifyOpenError(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
            return PortError::NotFound;
        // Another program holds the port (a COM port has one holder at a time).
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return PortError::Busy;
        default:
            return PortError::Io;
    }
}

// A read, write or status call that fails on an open port. A USB adapter pulled out gives one
// of these; the handle is dead and the port is reopened later.
PortError ClassifyIoError(DWORD code) {
    switch (code) {
        case ERROR_OPERATION_ABORTED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_HANDLE:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_NOT_READY:
        case ERROR_DEVICE_REMOVED:
        case ERROR_BROKEN_PIPE:
            return PortError::Gone;
        default:
            return PortError::Io;
    }
}

std::wstring Widen(const Text& text) {
    // Port names are ASCII; anything else is carried byte for byte and will not be found.
    return std::wstring(text.begin(), text.end());
}

BYTE ParityOf(Parity parity) {
    switch (parity) {
        case Parity::Odd:
            return ODDPARITY;
        case Parity::Even:
            return EVENPARITY;
        case Parity::Mark:
            return MARKPARITY;
        case Parity::Space:
            return SPACEPARITY;
        case Parity::None:
            break;
    }
    return NOPARITY;
}

// How long a close waits for a cancelled WaitCommEvent to end.
constexpr DWORD kCancelWaitMs = 1000;

}  // namespace

struct Win32SerialPort::Overlapped {
    OVERLAPPED ov{};
};

Win32SerialPort::Win32SerialPort(Text device, SerialSettings settings)
    : m_device(std::move(device)), m_settings(settings) {}

Win32SerialPort::~Win32SerialPort() {
    Close();
}

Text Win32SerialPort::SystemPath(const Text& device) {
    static const Text kDevicePrefix = "\\\\.\\";
    if (device.compare(0, kDevicePrefix.size(), kDevicePrefix) == 0) {
        return device;
    }
    return kDevicePrefix + device;
}

std::intptr_t Win32SerialPort::Handle() const {
    return m_handle ? reinterpret_cast<std::intptr_t>(m_handle) : -1;
}

PortStatus Win32SerialPort::Fail(PortStatus status, const char* what) {
    m_lastError = m_device + ": " + what + " (" + DescribePortStatus(status) + ")";
    return status;
}

PortStatus Win32SerialPort::Succeed() {
    m_lastError.clear();
    return PortStatus();
}

PortStatus Win32SerialPort::FailWithLastError(const char* what) {
    const DWORD code = GetLastError();
    return Fail(StatusOf(ClassifyIoError(code), code), what);
}

PortStatus Win32SerialPort::Open() {
    if (IsOpen()) {
        return Succeed();
    }
    HANDLE h =
        CreateFileW(Widen(SystemPath(m_device)).c_str(), GENERIC_READ | GENERIC_WRITE,
                    0 /* no sharing */, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        const PortError kind = ClassifyOpenError(code);
        return Fail(StatusOf(kind, code), kind == PortError::Busy
                                              ? "in use by another channel or program"
                                              : "cannot open");
    }
    m_handle = h;
    m_inputEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const PortStatus configured = m_inputEvent ? Configure() : FailWithLastError("no event");
    if (!configured.ok()) {
        const Text error = m_lastError;
        Close();
        m_lastError = error;
        return configured;
    }
    return Succeed();
}

// The DCB from the settings (binary, no flow control, the modem lines raised), reads that
// return at once with what is there, writes bounded by the write time-out.
PortStatus Win32SerialPort::Configure() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(m_handle, &dcb)) {
        return FailWithLastError("cannot read the port settings");
    }
    dcb.BaudRate = static_cast<DWORD>(m_settings.baud);
    dcb.ByteSize = static_cast<BYTE>(m_settings.dataBits);
    dcb.Parity = ParityOf(m_settings.parity);
    dcb.StopBits = m_settings.stopBits == StopBits::Two ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = m_settings.parity != Parity::None;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(m_handle, &dcb)) {
        const DWORD code = GetLastError();
        return Fail(StatusOf(code == ERROR_INVALID_PARAMETER ? PortError::BadSettings
                                                             : ClassifyIoError(code),
                             code),
                    "the device refuses the settings");
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;  // with both totals 0: return at once
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(m_writeTimeoutMs);
    if (!SetCommTimeouts(m_handle, &timeouts) || !SetCommMask(m_handle, EV_RXCHAR)) {
        return FailWithLastError("cannot set up the port");
    }
    PurgeComm(m_handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return Succeed();
}

PortStatus Win32SerialPort::ReadAvailable(ByteBuffer& out) {
    if (!IsOpen()) {
        return Fail(StatusOf(PortError::NotOpen, 0), "read");
    }
    FinishInputWait(false);
    ByteBuffer taken;
    std::uint8_t chunk[4096];
    while (taken.size() < kReadCapPerCall) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!ov.hEvent) {
            return FailWithLastError("no event");
        }
        DWORD n = 0;
        BOOL done = ReadFile(m_handle, chunk, sizeof chunk, &n, &ov);
        DWORD code = done ? ERROR_SUCCESS : GetLastError();
        if (!done && code == ERROR_IO_PENDING) {
            // The time-outs make the read end at once; this only collects it.
            done = GetOverlappedResult(m_handle, &ov, &n, TRUE);
            code = done ? ERROR_SUCCESS : GetLastError();
        }
        CloseHandle(ov.hEvent);
        if (!done) {
            // Bytes read before the failure are handed out; the next read reports it again.
            if (!taken.empty()) {
                break;
            }
            return Fail(StatusOf(ClassifyIoError(code), code), "read failed");
        }
        if (n == 0) {
            break;
        }
        taken.insert(taken.end(), chunk, chunk + n);
    }
    out.insert(out.end(), taken.begin(), taken.end());
    return Succeed();
}

PortStatus Win32SerialPort::Write(const std::uint8_t* data, std::size_t length) {
    if (!IsOpen()) {
        return Fail(StatusOf(PortError::NotOpen, 0), "write");
    }
    if (length == 0) {
        return Succeed();
    }
    if (length > MAXDWORD) {
        return Fail(StatusOf(PortError::Io, ERROR_INVALID_PARAMETER), "write too long");
    }
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) {
        return FailWithLastError("no event");
    }
    DWORD written = 0;
    BOOL done = WriteFile(m_handle, data, static_cast<DWORD>(length), &written, &ov);
    DWORD code = done ? ERROR_SUCCESS : GetLastError();
    if (!done && code == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ov.hEvent, static_cast<DWORD>(m_writeTimeoutMs)) != WAIT_OBJECT_0) {
            CancelIoEx(m_handle, &ov);
        }
        done = GetOverlappedResult(m_handle, &ov, &written, TRUE);
        code = done ? ERROR_SUCCESS : GetLastError();
    }
    CloseHandle(ov.hEvent);
    if (!done && code != ERROR_OPERATION_ABORTED) {
        return Fail(StatusOf(ClassifyIoError(code), code), "write failed");
    }
    if (written != length) {
        // Cut short by the write time-out (or our own cancel when it passed).
        return Fail(StatusOf(PortError::Io, ERROR_TIMEOUT), "write timed out");
    }
    return Succeed();
}

PortStatus Win32SerialPort::OutputState(PortOutputState& state) {
    if (!IsOpen()) {
        return Fail(StatusOf(PortError::NotOpen, 0), "output state");
    }
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(m_handle, &errors, &stat)) {
        return FailWithLastError("output queue unreadable");
    }
    state.errors = errors;
    state.pending = stat.cbOutQue;
    return Succeed();
}

// A waitable that is set once input has come: an overlapped WaitCommEvent for a received
// character, started here when none is under way. Input that came before it started sets
// the event at once, so a wait never sleeps on bytes already in the queue.
std::intptr_t Win32SerialPort::InputWaitable() {
    if (!IsOpen()) {
        return -1;
    }
    if (!m_wait) {
        m_wait = new Overlapped;
        ResetEvent(m_inputEvent);
        m_wait->ov.hEvent = m_inputEvent;
        m_eventMask = 0;
        if (WaitCommEvent(m_handle, &m_eventMask, &m_wait->ov)) {
            SetEvent(m_inputEvent);
        } else if (GetLastError() != ERROR_IO_PENDING) {
            // The port failed: end the wait at once, so that the next read finds out why.
            delete m_wait;
            m_wait = nullptr;
            SetEvent(m_inputEvent);
            return reinterpret_cast<std::intptr_t>(m_inputEvent);
        }
    }
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(m_handle, &errors, &stat) || stat.cbInQue > 0) {
        SetEvent(m_inputEvent);
    }
    return reinterpret_cast<std::intptr_t>(m_inputEvent);
}

// Collects a WaitCommEvent that has ended; with cancel, ends one still under way first.
void Win32SerialPort::FinishInputWait(bool cancel) {
    if (!m_wait) {
        return;
    }
    DWORD n = 0;
    if (!cancel) {
        if (!GetOverlappedResult(m_handle, &m_wait->ov, &n, FALSE) &&
            GetLastError() == ERROR_IO_INCOMPLETE) {
            return;  // still waiting: stays armed for the next wait
        }
    } else {
        // A new mask ends the pending wait; CancelIoEx covers drivers that do not.
        SetCommMask(m_handle, EV_RXCHAR);
        CancelIoEx(m_handle, &m_wait->ov);
        if (WaitForSingleObject(m_wait->ov.hEvent, kCancelWaitMs) != WAIT_OBJECT_0) {
            // The driver never ended it: the system may still write into the OVERLAPPED, so
            // it is left to the process rather than freed under the driver's hands.
            m_wait = nullptr;
            return;
        }
        GetOverlappedResult(m_handle, &m_wait->ov, &n, FALSE);
    }
    delete m_wait;
    m_wait = nullptr;
}

void Win32SerialPort::Close() {
    if (!m_handle) {
        return;
    }
    FinishInputWait(true);
    CloseHandle(m_handle);
    m_handle = nullptr;
    if (m_inputEvent) {
        CloseHandle(m_inputEvent);
        m_inputEvent = nullptr;
    }
}
