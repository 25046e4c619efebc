#include "Win32SerialPort.h"

#include <windows.h>

#include <initializer_list>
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

// How long a close waits for a cancelled read to end.
constexpr DWORD kCancelWaitMs = 1000;

}  // namespace

struct Win32SerialPort::PendingRead {
    OVERLAPPED ov{};
    std::uint8_t buffer[4096];
};

struct Win32SerialPort::PendingWait {
    OVERLAPPED ov{};
    DWORD mask = 0;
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
    m_readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_commEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const PortStatus configured =
        m_readEvent && m_commEvent ? Configure() : FailWithLastError("no event");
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
    // A read returns at once with the bytes that are there (Windows: none is no error; Wine
    // waits for the first byte instead, see InputWaitable).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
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
    CollectCommWait();
    ByteBuffer taken;
    taken.swap(m_early);
    while (taken.size() < kReadCapPerCall) {
        DWORD code = ERROR_SUCCESS;
        const ReadState state = CollectRead(taken, code);
        if (state == ReadState::Failed) {
            // Bytes read before the failure are handed out; the next read reports it again.
            if (!taken.empty()) {
                break;
            }
            return Fail(StatusOf(ClassifyIoError(code), code), "read failed");
        }
        if (state != ReadState::Got) {
            break;
        }
    }
    out.insert(out.end(), taken.begin(), taken.end());
    return Succeed();
}

// One read, or the end of the one under way: Got when it ended with bytes (appended), Empty
// when it ended at once with none (as Windows does with these time-outs), Waiting while it
// waits for a first byte (as Wine does; it stays under way and is the wait for input),
// Failed with the system's code.
Win32SerialPort::ReadState Win32SerialPort::CollectRead(ByteBuffer& taken, DWORD& code) {
    if (!m_read) {
        m_read = new PendingRead;
        ResetEvent(m_readEvent);
        m_read->ov.hEvent = m_readEvent;
        if (!ReadFile(m_handle, m_read->buffer, sizeof m_read->buffer, nullptr, &m_read->ov)) {
            code = GetLastError();
            if (code != ERROR_IO_PENDING) {
                DropRead();
                return ReadState::Failed;
            }
        }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(m_handle, &m_read->ov, &n, FALSE)) {
        code = GetLastError();
        if (code == ERROR_IO_INCOMPLETE) {
            return ReadState::Waiting;
        }
        DropRead();
        return ReadState::Failed;
    }
    taken.insert(taken.end(), m_read->buffer, m_read->buffer + n);
    DropRead();
    return n > 0 ? ReadState::Got : ReadState::Empty;
}

void Win32SerialPort::DropRead() {
    delete m_read;
    m_read = nullptr;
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

// A waitable that is set once input has come. Where reads wait for their first byte (Wine),
// it is the event of the read under way. Where a read with nothing there ends at once
// (Windows), it is the event of an overlapped WaitCommEvent for a received character; bytes
// that came before it started set it at once, so a wait never sleeps on input.
std::intptr_t Win32SerialPort::InputWaitable() {
    if (!IsOpen()) {
        return -1;
    }
    if (!m_read && !m_commWait) {
        // A read first: it tells which kind of wait this port has, and takes what is there.
        DWORD code = ERROR_SUCCESS;
        const ReadState state = CollectRead(m_early, code);
        if (state == ReadState::Got || state == ReadState::Failed) {
            // Bytes kept for the next read, or a failure it meets again: end the wait now.
            SetEvent(m_readEvent);
            return reinterpret_cast<std::intptr_t>(m_readEvent);
        }
    }
    if (m_read) {
        return reinterpret_cast<std::intptr_t>(m_readEvent);
    }
    if (!m_commWait) {
        m_commWait = new PendingWait;
        ResetEvent(m_commEvent);
        m_commWait->ov.hEvent = m_commEvent;
        if (WaitCommEvent(m_handle, &m_commWait->mask, &m_commWait->ov)) {
            SetEvent(m_commEvent);
        } else if (GetLastError() != ERROR_IO_PENDING) {
            // The port failed: end the wait at once, so that the next read finds out why.
            delete m_commWait;
            m_commWait = nullptr;
            SetEvent(m_commEvent);
            return reinterpret_cast<std::intptr_t>(m_commEvent);
        }
    }
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(m_handle, &errors, &stat) || stat.cbInQue > 0) {
        SetEvent(m_commEvent);
    }
    return reinterpret_cast<std::intptr_t>(m_commEvent);
}

// Takes back a WaitCommEvent that has ended; one still waiting stays for the next wait.
void Win32SerialPort::CollectCommWait() {
    DWORD n = 0;
    if (m_commWait && (GetOverlappedResult(m_handle, &m_commWait->ov, &n, FALSE) ||
                       GetLastError() != ERROR_IO_INCOMPLETE)) {
        delete m_commWait;
        m_commWait = nullptr;
    }
}

// Ends an operation still under way: cancelled, and waited for, since the system writes into
// its OVERLAPPED (and buffer) until it has ended. False when it never ended: the memory is
// then left to the process rather than freed under the driver's hands.
bool Win32SerialPort::Cancel(void* overlapped) {
    auto* ov = static_cast<OVERLAPPED*>(overlapped);
    CancelIoEx(m_handle, ov);
    if (WaitForSingleObject(ov->hEvent, kCancelWaitMs) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD n = 0;
    GetOverlappedResult(m_handle, ov, &n, FALSE);
    return true;
}

void Win32SerialPort::Close() {
    if (!m_handle) {
        return;
    }
    if (m_read && Cancel(&m_read->ov)) {
        DropRead();
    }
    m_read = nullptr;
    m_early.clear();
    // A new mask ends a pending WaitCommEvent; the cancel covers drivers that do not.
    SetCommMask(m_handle, EV_RXCHAR);
    if (m_commWait && Cancel(&m_commWait->ov)) {
        delete m_commWait;
    }
    m_commWait = nullptr;
    CloseHandle(m_handle);
    m_handle = nullptr;
    for (void** event : {&m_readEvent, &m_commEvent}) {
        if (*event) {
            CloseHandle(*event);
            *event = nullptr;
        }
    }
}
