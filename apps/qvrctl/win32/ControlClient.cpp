// The connection of qvrctl.exe: the runner's named pipe, read with overlapped I/O so that a
// wait ends at its time limit or at Ctrl+C.
#include "ControlClient.h"

#include <windows.h>

#include <atomic>
#include <chrono>

#include "host/win32/WideText.h"

namespace qvr::ctl {

namespace {

constexpr DWORD kReadChunk = 64 * 1024;
// Between one client and the next the runner makes a new instance of its pipe: a client that
// comes in that moment finds every instance busy, and waits this long for one.
constexpr DWORD kBusyWaitMs = 5000;

// Windows runs the console handler on a thread of its own, hence the atomic. The flag is set
// before the event, so a wait woken by the event finds it set.
std::atomic<bool> g_interrupted{false};
HANDLE g_interruptEvent = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
    g_interrupted = true;
    if (g_interruptEvent) {
        SetEvent(g_interruptEvent);
    }
    // TRUE marks the event as handled; on Ctrl+C the default handler would otherwise end the
    // process.
    return TRUE;
}

std::string ErrorText(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return "no such pipe";
        case ERROR_ACCESS_DENIED:
            return "access denied";
        case ERROR_PIPE_BUSY:
        case ERROR_SEM_TIMEOUT:
            return "every instance of the pipe is busy";
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
            return "not a pipe name";
        default:
            return "error " + std::to_string(code);
    }
}

}  // namespace

// Owns both handles, so every early return in Connect releases what was opened so far. The two
// start with different empty values because CreateFileW reports failure as INVALID_HANDLE_VALUE
// and CreateEventW as null.
struct ControlClient::Pipe {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE readDone = nullptr;
    ~Pipe() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
        if (readDone) {
            CloseHandle(readDone);
        }
    }
};

int CatchInterrupts() {
    // A manual-reset event that is never reset: one Ctrl+C ends each later wait too. It is created
    // before the handler is registered, so the handler finds it; if creation fails, ReadLine still
    // checks the flag before each read.
    g_interruptEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // There is no descriptor to watch here; ReadLine uses the event directly.
    return -1;
}

bool Interrupted() {
    return g_interrupted.load();
}

const char* ControlPlaceSynopsis() {
    return "[--control PIPE]";
}

const char* ControlPlaceHelp() {
    return R"(Talks to a running qvrhost.exe through its control pipe.

  --control PIPE  the runner's control pipe (as qvrhost.exe --control names it). Default:
                  \.\pipe\qvrhost. --socket PIPE is the same, as qvrctl spells it on Linux.
)";
}

std::vector<std::string> DefaultControlPlaces() {
    // With the escapes resolved this is \\.\pipe\qvrhost, a pipe on the local machine.
    return {"\\\\.\\pipe\\qvrhost"};
}

ControlClient::ControlClient() = default;

ControlClient::~ControlClient() {
    Close();
}

void ControlClient::Close() {
    m_pipe.reset();
    m_buffer.clear();
}

// The new pipe stays in a local until it is complete and only then becomes m_pipe, so a failed
// Connect leaves the client closed. Any earlier connection and its buffered bytes are gone in
// either case.
bool ControlClient::Connect(const std::string& path, std::string& error) {
    Close();
    auto pipe = std::make_unique<Pipe>();
    const std::wstring name = WideFromUtf8(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
    for (;;) {
        // Identification only: the runner may learn who is calling, not act as them.
        pipe->handle = CreateFileW(
            name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe->handle != INVALID_HANDLE_VALUE) {
            break;
        }
        const DWORD e = GetLastError();
        // Only a busy pipe is worth another try; a missing pipe or a refused access is reported at
        // once.
        if (e != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            error = ErrorText(e);
            return false;
        }
        // The result is not needed, because the next CreateFileW decides. Another client may take
        // the freed instance first, which is why this loops in 100 ms steps until the deadline
        // instead of waiting once.
        WaitNamedPipeW(name.c_str(), 100);
    }
    pipe->readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!pipe->readDone) {
        error = ErrorText(GetLastError());
        return false;
    }
    m_pipe = std::move(pipe);
    return true;
}

bool ControlClient::SendLine(const std::string& line) {
    if (!m_pipe) {
        return false;
    }
    const std::string data = line + "\n";
    OVERLAPPED ov{};
    // The write has an event of its own, apart from readDone, which belongs to ReadLine.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) {
        return false;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(m_pipe->handle, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
    if (ok || GetLastError() == ERROR_IO_PENDING) {
        // Waits until the write has finished, since the system uses ov and data until then and
        // both are local. This call also supplies the byte count, as WriteFile was given no place
        // for it.
        ok = GetOverlappedResult(m_pipe->handle, &ov, &written, TRUE);
    }
    CloseHandle(ov.hEvent);
    return ok && written == data.size();
}

// Each round starts one overlapped read and does not leave before that read is finished or
// cancelled. Lines already buffered are returned first, even after Ctrl+C. A negative limit waits
// without end, and 0 takes only what is at hand.
ControlClient::ReadResult ControlClient::ReadLine(std::string& line, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // One deadline for all rounds, so data without a newline does not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return ReadResult::Line;
        }
        if (!m_pipe) {
            return ReadResult::Closed;
        }
        // Also catches a Ctrl+C that came while the last round was storing data and went on to the
        // next.
        if (g_interrupted) {
            return ReadResult::Interrupted;
        }
        DWORD wait = INFINITE;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        }
        char buf[kReadChunk];
        OVERLAPPED ov{};
        ResetEvent(m_pipe->readDone);
        ov.hEvent = m_pipe->readDone;
        DWORD n = 0;
        if (!ReadFile(m_pipe->handle, buf, sizeof buf, nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            return ReadResult::Closed;
        }
        HANDLE waits[2] = {m_pipe->readDone, g_interruptEvent};
        // When both handles are signalled the lowest index is reported, so a finished read wins
        // over the interrupt, and its bytes are stored before the flag is looked at again.
        const DWORD woken = WaitForMultipleObjects(g_interruptEvent ? 2 : 1, waits, FALSE, wait);
        if (woken != WAIT_OBJECT_0) {
            // Taken back; what came in the meantime is kept.
            CancelIoEx(m_pipe->handle, &ov);
        }
        // Must wait even after the cancel: buf and ov are on the stack, and the system may write
        // to them until the read has ended.
        const BOOL ok = GetOverlappedResult(m_pipe->handle, &ov, &n, TRUE);
        // Comes before the tests of woken because a read can complete just before its
        // cancellation. Its bytes are kept, and the next round returns the line or meets the
        // interrupt or the spent time limit again.
        if (ok && n > 0) {
            m_buffer.append(buf, n);
            continue;
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            return ReadResult::Interrupted;
        }
        if (woken == WAIT_TIMEOUT) {
            return ReadResult::Timeout;
        }
        if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) {
            return ReadResult::Timeout;
        }
        return ReadResult::Closed;
    }
}

}  // namespace qvr::ctl
