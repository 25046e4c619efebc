// The control channel of the Windows build: a named pipe, served with overlapped I/O on one
// completion port. One instance of the pipe always waits for the next client; each client has
// an instance of its own, with one read and one write under way at most.
#include "control/ControlServer.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <optional>
#include <vector>

#include "control/ControlPipe.h"
#include "control/ControlSession.h"
#include "core/ConsoleWriter.h"
#include "host/ThreadName.h"
#include "host/win32/WideText.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// A closed connection whose last write the client does not take is cut after this long.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// At stop, how long the cancelled reads and writes are waited for.
constexpr DWORD kStopDrainMs = 2000;
constexpr ULONG_PTR kWakeKey = 0;

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string out = n > 0 && text ? Utf8FromWide(text, n) : std::string();
    if (text) {
        LocalFree(text);
    }
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return (out.empty() ? std::string("error") : out) + " (" + std::to_string(code) + ")";
}

}  // namespace

// The loop's wake-up: a packet on the completion port, which the notices of the event queues
// may still post a moment after the loop is gone; the port closes with the last of them.
class PortWake {
public:
    PortWake() : m_port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}
    ~PortWake() {
        if (m_port) {
            CloseHandle(m_port);
        }
    }
    PortWake(const PortWake&) = delete;
    PortWake& operator=(const PortWake&) = delete;

    HANDLE Port() const { return m_port; }
    void Wake() {
        // One packet is enough until the loop has taken it.
        if (!m_posted.exchange(true)) {
            PostQueuedCompletionStatus(m_port, 0, kWakeKey, nullptr);
        }
    }
    void Taken() { m_posted = false; }

private:
    HANDLE m_port;
    std::atomic<bool> m_posted{false};
};

// One instance of the pipe: waiting for a client, serving one, or closing.
struct ControlServer::Client {
    using Clock = std::chrono::steady_clock;

    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED connectOv{};
    OVERLAPPED readOv{};
    OVERLAPPED writeOv{};
    bool connecting = false;
    bool reading = false;
    bool writing = false;
    char readBuf[kReadChunk];
    std::string writeBuf;
    std::unique_ptr<ControlSession> session;  // none while it waits for a client
    bool closing = false;
    bool cancelled = false;
    Clock::time_point closingSince;

    bool Busy() const { return connecting || reading || writing; }
};

struct ControlServer::Place {
    bool refused = false;
    std::string warning;
};

class ControlServer::Loop {
public:
    using Clock = std::chrono::steady_clock;

    Loop(CommandService& control, EventBus& bus, const ControlLimits& limits, std::wstring name,
         PSECURITY_DESCRIPTOR security)
        : m_control(control),
          m_bus(bus),
          m_limits(limits),
          m_name(std::move(name)),
          m_security(security),
          m_wake(std::make_shared<PortWake>()) {}
    ~Loop() {
        CloseAll();
        if (m_security) {
            LocalFree(m_security);
        }
    }

    // The first instance, which claims the name: false with a reason when another process
    // holds it (then refused is true) or the pipe cannot be made.
    bool Init(const std::string& name, bool& refused, std::string& error) {
        if (!m_wake->Port()) {
            error = "cannot create the control server's completion port (" +
                    ErrorText(GetLastError()) + ")";
            return false;
        }
        if (NameHeld()) {
            refused = true;
            error = name + ": another process holds this pipe name";
            return false;
        }
        if (!Listen(true)) {
            const DWORD e = GetLastError();
            refused = e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY;
            error = name + ": " +
                    (refused ? std::string("another process holds this pipe name")
                             : "cannot create the pipe (" + ErrorText(e) + ")");
            return false;
        }
        return true;
    }

    void RequestStop() {
        m_stop = true;
        m_wake->Wake();
    }

    void Run() {
        while (!m_stop) {
            RunOnce();
        }
        FlushWithoutWaiting();
    }

    std::uint64_t Rounds() const { return m_rounds.load(); }

private:
    // The pipe's side of one connection: one overlapped write at a time, from a copy of its
    // own.
    class PipeOutput : public ControlOutput {
    public:
        explicit PipeOutput(Client& c) : m_c(c) {}
        long Write(const char* data, std::size_t size) override {
            if (m_c.writing || m_c.closing) {
                return 0;
            }
            m_c.writeBuf.assign(data, size);
            m_c.writeOv = OVERLAPPED{};
            if (!WriteFile(m_c.pipe, m_c.writeBuf.data(), static_cast<DWORD>(m_c.writeBuf.size()),
                           nullptr, &m_c.writeOv) &&
                GetLastError() != ERROR_IO_PENDING) {
                return -1;
            }
            m_c.writing = true;  // its completion comes through the port
            return 0;
        }

    private:
        Client& m_c;
    };

    // Whether a pipe of the name is there already: FILE_FLAG_FIRST_PIPE_INSTANCE refuses it
    // on Windows, but not every implementation of the API does (Wine's makes a second
    // instance), so the name is looked for first. A pipe that comes between the look and the
    // first instance is still refused by the flag.
    bool NameHeld() const {
        if (WaitNamedPipeW(m_name.c_str(), 1)) {
            return true;
        }
        const DWORD e = GetLastError();
        return e == ERROR_SEM_TIMEOUT || e == ERROR_PIPE_BUSY;
    }

    // A new instance that waits for a client.
    bool Listen(bool first) {
        auto c = std::make_unique<Client>();
        SECURITY_ATTRIBUTES sa{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), m_security, FALSE};
        c->pipe = CreateNamedPipeW(
            m_name.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &sa);
        if (c->pipe == INVALID_HANDLE_VALUE) {
            return false;
        }
        if (!CreateIoCompletionPort(c->pipe, m_wake->Port(), reinterpret_cast<ULONG_PTR>(c.get()),
                                    0)) {
            const DWORD e = GetLastError();
            CloseHandle(c->pipe);
            SetLastError(e);
            return false;
        }
        Client* listening = c.get();
        m_clients.push_back(std::move(c));
        if (ConnectNamedPipe(listening->pipe, &listening->connectOv)) {
            listening->connecting = true;  // its completion comes through the port
            return true;
        }
        const DWORD e = GetLastError();
        if (e == ERROR_IO_PENDING) {
            listening->connecting = true;
        } else if (e == ERROR_PIPE_CONNECTED) {
            Connected(*listening);
        } else {
            BeginClose(*listening);
            SetLastError(e);
            return false;
        }
        return true;
    }

    void RunOnce() {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        BOOL ok = GetQueuedCompletionStatus(m_wake->Port(), &bytes, &key, &ov, NextTimeoutMs());
        ++m_rounds;
        // What else has come, without waiting.
        for (int taken = 0; (ok || ov) && taken < 256; ++taken) {
            Complete(ok, bytes, key, ov);
            ok = GetQueuedCompletionStatus(m_wake->Port(), &bytes, &key, &ov, 0);
        }
        ListenAgainIfDue();
        const Clock::time_point now = Clock::now();
        for (auto& p : m_clients) {
            Client& c = *p;
            if (!c.session || c.closing) {
                continue;
            }
            PipeOutput output(c);
            c.session->Serve(output, true);
            if (c.session->OutputEndDue() && !c.writing) {
                // A pipe has no half close: the error line is out, the instance closes.
                c.session->OutputEnded();
                BeginClose(c);
                continue;
            }
            c.session->CloseIfIdle(output, now);
            if (c.session->Finished()) {
                BeginClose(c);
                continue;
            }
            StartRead(c);
        }
        ReapClosed(now);
    }

    void Complete(BOOL ok, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov) {
        if (key == kWakeKey && !ov) {
            m_wake->Taken();
            return;
        }
        Client& c = *reinterpret_cast<Client*>(key);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (ov == &c.connectOv) {
            c.connecting = false;
            // A client that came and went before it was seen is served as one that is gone.
            if (!c.closing && (ok || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)) {
                Connected(c);
            } else {
                BeginClose(c);
            }
            return;
        }
        if (ov == &c.readOv) {
            c.reading = false;
            if (!c.session || c.closing) {
                return;
            }
            if (ok) {
                // A client's write of no bytes reads as none: nothing ends with it.
                c.session->Received(c.readBuf, bytes);
            } else if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
                // A pipe's client that closes is gone both ways; what it sent is read.
                c.session->PeerGone();
                c.session->InputEnded();
            } else if (error != ERROR_OPERATION_ABORTED && error != ERROR_MORE_DATA) {
                c.session->ReadFailed();
            }
            return;
        }
        if (ov == &c.writeOv) {
            c.writing = false;
            if (!c.session || c.closing) {
                return;
            }
            if (ok) {
                c.session->Sent(bytes);
            } else {
                c.session->PeerGone();
            }
        }
    }

    // A client on the waiting instance: it is served (or told there is no room), and a new
    // instance waits for the next.
    void Connected(Client& c) {
        m_listening = false;
        const std::size_t served = static_cast<std::size_t>(std::count_if(
            m_clients.begin(), m_clients.end(),
            [](const std::unique_ptr<Client>& p) { return p->session && !p->closing; }));
        if (served >= m_limits.maxClients) {
            c.writeBuf = TooManyClientsLine(m_limits.maxClients) + "\n";
            c.writeOv = OVERLAPPED{};
            if (WriteFile(c.pipe, c.writeBuf.data(), static_cast<DWORD>(c.writeBuf.size()), nullptr,
                          &c.writeOv) ||
                GetLastError() == ERROR_IO_PENDING) {
                c.writing = true;
            }
            BeginClose(c);
        } else {
            std::shared_ptr<PortWake> wake = m_wake;
            c.session = std::make_unique<ControlSession>(
                m_control, m_bus, m_limits, DescribePipeClient(c.pipe), [wake] { wake->Wake(); });
            StartRead(c);
        }
        ListenAgain();
    }

    void ListenAgain() {
        if (Listen(false)) {
            m_listening = true;
            ResumeListening();
            return;
        }
        PauseListening(GetLastError());
    }

    void ListenAgainIfDue() {
        if (!m_listening && !m_stop && Clock::now() >= m_listenResumesAt) {
            ListenAgain();
        }
    }

    // No new instance of the pipe (the system is short of something): tried again after a
    // while. One line for the whole stretch.
    void PauseListening(DWORD error) {
        m_listening = false;
        m_listenResumesAt = Clock::now() + std::chrono::milliseconds(m_limits.acceptPauseMs);
        if (!m_listenTroubleTold) {
            m_listenTroubleTold = true;
            RunnerMessage("control pipe: cannot take a new client (" + ErrorText(error) +
                              "); trying again every " + std::to_string(m_limits.acceptPauseMs) +
                              " ms",
                          LogPriority::Warning);
        }
    }

    void ResumeListening() {
        if (m_listenTroubleTold) {
            m_listenTroubleTold = false;
            RunnerMessage("control pipe: taking new clients again");
        }
    }

    void StartRead(Client& c) {
        if (c.reading || c.closing || !c.session->WantsInput()) {
            return;
        }
        c.readOv = OVERLAPPED{};
        if (ReadFile(c.pipe, c.readBuf, sizeof c.readBuf, nullptr, &c.readOv) ||
            GetLastError() == ERROR_IO_PENDING) {
            c.reading = true;  // its completion comes through the port
            return;
        }
        const DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA) {
            c.session->PeerGone();
            c.session->InputEnded();
        } else {
            c.session->ReadFailed();
        }
    }

    // The instance is done with: its read is cancelled, its last write may still finish, and
    // it is closed when nothing of it is under way.
    void BeginClose(Client& c) {
        if (c.closing) {
            return;
        }
        c.closing = true;
        c.closingSince = Clock::now();
        if (c.session) {
            c.session->Unwatch();
        }
        if (c.reading) {
            CancelIoEx(c.pipe, &c.readOv);
        }
        if (c.connecting) {
            CancelIoEx(c.pipe, &c.connectOv);
        }
    }

    void ReapClosed(Clock::time_point now) {
        for (auto& p : m_clients) {
            Client& c = *p;
            if (c.closing && c.Busy() && !c.cancelled && now - c.closingSince >= kCloseGrace) {
                CancelIoEx(c.pipe, nullptr);
                c.cancelled = true;
            }
        }
        m_clients.remove_if([](const std::unique_ptr<Client>& p) {
            if (!p->closing || p->Busy()) {
                return false;
            }
            CloseHandle(p->pipe);
            return true;
        });
    }

    // Until the next thing that happens without a completion: a connection falling idle, a
    // pause in taking clients ending, a closing instance to be cut. INFINITE: none.
    DWORD NextTimeoutMs() const {
        std::optional<Clock::time_point> next;
        if (!m_listening) {
            next = m_listenResumesAt;
        }
        for (const auto& p : m_clients) {
            const Client& c = *p;
            std::optional<Clock::time_point> due;
            if (c.closing && c.Busy() && !c.cancelled) {
                due = c.closingSince + kCloseGrace;
            } else if (c.session && !c.closing && c.session->IdleCandidate()) {
                due = c.session->IdleDeadline();
            }
            if (due && (!next || *due < *next)) {
                next = due;
            }
        }
        if (!next) {
            return INFINITE;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<DWORD>(std::clamp<long long>(left + 1, 0, 60 * 1000));
    }

    void FlushWithoutWaiting() {
        for (auto& p : m_clients) {
            if (p->session && !p->closing) {
                PipeOutput output(*p);
                p->session->Serve(output, false);
            }
        }
    }

    // Every instance closed; what was under way is cancelled and waited for, so that no
    // completion is left to land in memory given back.
    void CloseAll() {
        for (auto& p : m_clients) {
            if (p->session) {
                p->session->Unwatch();
            }
            CancelIoEx(p->pipe, nullptr);
            p->closing = true;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStopDrainMs);
        while (std::any_of(m_clients.begin(), m_clients.end(),
                           [](const std::unique_ptr<Client>& p) { return p->Busy(); }) &&
               Clock::now() < deadline) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(m_wake->Port(), &bytes, &key, &ov, 100);
            if (!ok && !ov) {
                continue;
            }
            if (key == kWakeKey && !ov) {
                continue;
            }
            Client& c = *reinterpret_cast<Client*>(key);
            c.connecting = c.connecting && ov != &c.connectOv;
            c.reading = c.reading && ov != &c.readOv;
            c.writing = c.writing && ov != &c.writeOv;
        }
        for (auto& p : m_clients) {
            CloseHandle(p->pipe);
            if (p->Busy()) {
                // Still owned by the system: kept rather than freed under it.
                p.release();
            }
        }
        m_clients.clear();
    }

    CommandService& m_control;
    EventBus& m_bus;
    const ControlLimits& m_limits;
    std::wstring m_name;
    PSECURITY_DESCRIPTOR m_security;
    std::shared_ptr<PortWake> m_wake;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_rounds{0};
    bool m_listening = true;
    bool m_listenTroubleTold = false;
    Clock::time_point m_listenResumesAt;
    std::list<std::unique_ptr<Client>> m_clients;
};

ControlServer::ControlServer(CommandService& control, EventBus& bus, ControlLimits limits)
    : m_control(control), m_bus(bus), m_limits(limits), m_place(std::make_unique<Place>()) {}

ControlServer::~ControlServer() {
    Stop();
}

bool ControlServer::Start(const std::string& path, long group, std::string& error) {
    m_place->refused = false;
    std::string reason;
    if (!CheckControlPipeName(path, reason)) {
        error = path + ": " + reason;
        m_place->refused = true;
        return false;
    }
    std::string sddl;
    if (!ControlPipeSddl(ControlGroupSid(group), sddl, error)) {
        return false;
    }
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            WideFromUtf8(sddl).c_str(), SDDL_REVISION_1, &security, nullptr)) {
        error = path + ": cannot make the pipe's security descriptor (" +
                ErrorText(GetLastError()) + ")";
        return false;
    }
    auto loop = std::make_unique<Loop>(m_control, m_bus, m_limits, WideFromUtf8(path), security);
    if (!loop->Init(path, m_place->refused, error)) {
        return false;
    }
    m_loop = std::move(loop);
    m_path = path;
    Loop* running = m_loop.get();
    m_thread = std::thread([running] {
        NameThisThread("control");
        QueueMessagesOfThisThread();
        running->Run();
    });
    return true;
}

bool ControlServer::PlaceRefused() const {
    return m_place->refused;
}

const std::string& ControlServer::Warning() const {
    return m_place->warning;
}

std::uint64_t ControlServer::LoopRounds() const {
    return m_loop ? m_loop->Rounds() : 0;
}

void ControlServer::Stop() {
    if (!m_loop) {
        return;
    }
    m_loop->RequestStop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_loop.reset();
}

}  // namespace qvr::runner
