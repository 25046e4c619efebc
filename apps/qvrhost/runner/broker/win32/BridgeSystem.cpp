// The broker bridge's wait on Windows: WaitForMultipleObjects on the host's wake (an event
// object) and on an event object that WSAEventSelect ties to the client's socket.
//
// libmosquitto gives its SOCKET as an int. Windows keeps only the low 32 bits of a handle
// significant and documents sign extension as the way back, so the SOCKET the wait ties is the
// library's own, whole.
//
// A socket's network events are edge-like: each is recorded once, and again only after the
// call that re-enables it (recv for FD_READ, a send that would block for FD_WRITE); tying the
// socket anew does not record again what was told before (Wine keeps such an event told until
// it is re-enabled). So the wait first looks, without waiting, whether the socket can be read
// (bytes there, bytes libmosquitto's last read left, a peer that closed) or, when libmosquitto
// wants to write, written: then it ends at once, as poll does on POSIX. Only then is the socket
// tied, for this wait alone, to what comes after the look. A socket that libmosquitto closes
// and makes again under the same number is tied as the new one it is.
//
// A connection attempt that fails ends the wait: FD_CONNECT reports it. Under Wine select shows
// the failed socket too, libmosquitto's own look finds it, and the attempt is told at once.
// Windows itself shows a failed connect to select only among the exceptions, which
// libmosquitto does not ask for; there the loop, which wakes at least once a second, gives the
// attempt up after its time-out.
#include "broker/BridgeSystem.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "broker/BrokerBridge.h"
#include "host/win32/WideText.h"

namespace qvr::runner {

namespace {

// How long a wait lasts at most when the socket cannot be tied to an event.
constexpr DWORD kUntiedWaitMs = 100;

SOCKET LibrarySocket(int socket) {
    return static_cast<SOCKET>(static_cast<std::intptr_t>(socket));
}

DWORD TimeoutOf(int timeoutMs) {
    return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

// The client's socket tied to an event object of its own for one wait, and let go (untied,
// then the event closed) when the wait is over.
class SocketEvent {
public:
    SocketEvent(SOCKET s, long events) : m_socket(s), m_event(WSACreateEvent()) {
        if (m_event != WSA_INVALID_EVENT && WSAEventSelect(s, m_event, events) != 0) {
            WSACloseEvent(m_event);
            m_event = WSA_INVALID_EVENT;
        }
    }
    ~SocketEvent() {
        if (m_event != WSA_INVALID_EVENT) {
            WSAEventSelect(m_socket, nullptr, 0);
            WSACloseEvent(m_event);
        }
    }
    SocketEvent(const SocketEvent&) = delete;
    SocketEvent& operator=(const SocketEvent&) = delete;

    bool Valid() const { return m_event != WSA_INVALID_EVENT; }
    HANDLE Handle() const { return m_event; }

    // Whether a network event was recorded since the socket was tied; a socket the system no
    // longer knows is left to libmosquitto to find out.
    bool Happened() const {
        WSANETWORKEVENTS events{};
        if (WSAEnumNetworkEvents(m_socket, nullptr, &events) != 0) {
            return true;
        }
        return events.lNetworkEvents != 0;
    }

private:
    SOCKET m_socket;
    WSAEVENT m_event;
};

// The events that end the wait. FD_CONNECT only while the connection is not made yet: tied
// anew to a connected socket it may be recorded at once, and every wait would end as it began.
long NetworkEventsFor(SOCKET s, bool wantWrite) {
    long events = FD_READ | FD_CLOSE;
    if (wantWrite) {
        events |= FD_WRITE;
    }
    sockaddr_storage peer{};
    int size = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        events |= FD_CONNECT;
    }
    return events;
}

// Whether the socket can be read, or written with wantWrite, now.
bool ReadyNow(SOCKET s, bool wantWrite) {
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(s, &readable);
    if (wantWrite) {
        FD_SET(s, &writable);
    }
    timeval now{0, 0};
    // The first argument is there for Berkeley sockets only.
    return select(0, &readable, &writable, nullptr, &now) > 0;
}

// Waits for the wake or the socket's event (nullptr: none); a raise of the wake is taken back.
void WaitAndClear(WakeSignal& wake, HANDLE socketEvent, DWORD timeout) {
    const std::intptr_t wakeWaitable = wake.Waitable();
    const auto wakeEvent = reinterpret_cast<HANDLE>(wakeWaitable);
    HANDLE handles[2];
    DWORD count = 0;
    if (wakeWaitable != -1) {
        handles[count++] = wakeEvent;
    }
    if (socketEvent != nullptr) {
        handles[count++] = socketEvent;
    }
    if (count == 0) {
        Sleep(timeout == INFINITE ? 0 : timeout);
        return;
    }
    WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (wakeWaitable != -1 && WaitForSingleObject(wakeEvent, 0) == WAIT_OBJECT_0) {
        wake.Clear();
    }
}

}  // namespace

Result<> MakeBridgeWake(WakeSignal& wake) {
    if (wake.Waitable() == -1) {
        return Failure{"broker bridge: cannot make its wake: system error " +
                       std::to_string(GetLastError())};
    }
    return {};
}

bool WaitForBridge(WakeSignal& wake, int socket, bool wantWrite, int timeoutMs) {
    const DWORD timeout = TimeoutOf(timeoutMs);
    if (socket < 0) {
        WaitAndClear(wake, nullptr, timeout);
        return false;
    }
    const SOCKET s = LibrarySocket(socket);
    if (ReadyNow(s, wantWrite)) {
        WaitAndClear(wake, nullptr, 0);
        return true;
    }
    const SocketEvent tied(s, NetworkEventsFor(s, wantWrite));
    if (!tied.Valid()) {
        // Nothing to wait on for the socket: a short wait, and libmosquitto looks for itself.
        WaitAndClear(wake, nullptr, std::min(timeout, kUntiedWaitMs));
        return true;
    }
    WaitAndClear(wake, tied.Handle(), timeout);
    return tied.Happened();
}

bool WaitSocketWritable(int socket, int timeoutMs, bool& ready) {
    ready = false;
    if (socket < 0) {
        return false;
    }
    WSAPOLLFD fd{LibrarySocket(socket), POLLWRNORM, 0};
    if (WSAPoll(&fd, 1, timeoutMs) == SOCKET_ERROR) {
        return false;
    }
    ready = fd.revents != 0;
    return true;
}

std::string SocketErrorText(int err) {
    if (err < WSABASEERR) {
        return std::strerror(err);
    }
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length > 0 ? Utf8FromWide(text, length) : std::string();
    LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "socket error " + std::to_string(err) : out;
}

Result<> SystemAuthoritiesUsable() {
    // OpenSSL's own default places are directories of a Unix system; the Windows certificate
    // store is not one of them.
    return Failure{
        "this Windows build cannot check a broker's certificate against the Windows "
        "certificate store: give ca_file, a PEM file of the authority that signed it"};
}

std::string LocalHostName() {
    wchar_t name[256] = {};
    DWORD size = sizeof name / sizeof name[0];
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
        return {};
    }
    return Utf8FromWide(name, size);
}

}  // namespace qvr::runner
