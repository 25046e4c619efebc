// The broker bridge's wait on Windows: WSAPoll on the client's socket and on the host's socket
// wake (a UDP socket on the loopback address that is sent a byte of its own).
//
// libmosquitto gives its SOCKET as an int. Windows keeps only the low 32 bits of a handle
// significant and documents sign extension as the way back, so the SOCKET the wait polls is the
// library's own, whole.
//
// WSAPoll on older Windows does not report a connection attempt that failed; the loop wakes at
// least once a second and gives an unanswered attempt up after its time-out, so such an attempt
// is still seen to fail, only later.
#include "broker/BridgeSystem.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdint>
#include <cstring>

#include "broker/BrokerBridge.h"
#include "host/win32/WideText.h"

namespace qvr::runner {

namespace {

SOCKET LibrarySocket(int socket) {
    return static_cast<SOCKET>(static_cast<std::intptr_t>(socket));
}

std::string WsaText(int err) {
    return "socket error " + std::to_string(err) + ": " + SocketErrorText(err);
}

}  // namespace

Result<> MakeBridgeWake(SocketWake& wake) {
    if (wake.Waitable() == -1) {
        return Failure{"broker bridge: cannot make its wake socket: " + WsaText(WSAGetLastError())};
    }
    return {};
}

bool WaitForBridge(SocketWake& wake, int socket, bool wantWrite, int timeoutMs) {
    WSAPOLLFD fds[2] = {{static_cast<SOCKET>(wake.Waitable()), POLLRDNORM, 0},
                        {INVALID_SOCKET, 0, 0}};
    ULONG count = 1;
    if (socket >= 0) {
        fds[1].fd = LibrarySocket(socket);
        fds[1].events = static_cast<SHORT>(POLLRDNORM | (wantWrite ? POLLWRNORM : 0));
        count = 2;
    }
    const int ready = WSAPoll(fds, count, timeoutMs);
    if (ready > 0 && (fds[0].revents & POLLRDNORM)) {
        wake.Clear();
    }
    return count == 2 && ready > 0 && fds[1].revents != 0;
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
