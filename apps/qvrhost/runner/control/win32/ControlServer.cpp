// The control channel of the Windows build: a named pipe, served with overlapped I/O by one
// thread. One instance of the pipe always waits for the next client, its connect signalling an
// event; each client has an instance of its own, with one read and one write under way at most,
// whose completion routines run inside the loop's alertable wait. That wait takes the connect
// event and the loop's wake (WakeSignal, raised by the event queues' notices and at stop), so
// the thread sleeps until one of them, a completion or a deadline comes.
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
#include "host/WakeSignal.h"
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

// One instance of the pipe: waiting for a client, serving one, or closing.
struct ControlServer::Client {
    using Clock = std::chrono::steady_clock;

    Loop* loop = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED connectOv{};  // its event the loop's connect event
    OVERLAPPED readOv{};     // hEvent, which ReadFileEx leaves to its caller, names the instance
    OVERLAPPED writeOv{};    // the same for WriteFileEx
    bool connecting = false;
    bool arrived = false;  // a client came before the connect was asked for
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
          m_wake(std::make_shared<WakeSignal>()),
          m_connectEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Loop() {
        CloseAll();
        if (m_connectEvent) {
            CloseHandle(m_connectEvent);
        }
        if (m_security) {
            LocalFree(m_security);
        }
    }

    // The first instance, which claims the name: false with a reason when another process
    // holds it (then refused is true) or the pipe cannot be made.
    bool Init(const std::string& name, bool& refused, std::string& error) {
        if (m_wake->Waitable() == -1 || !m_connectEvent) {
            error = "cannot create the control server's events (" + ErrorText(GetLastError()) + ")";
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
        m_wake->Raise();
    }

    // Serves until the stop; every instance is closed before the thread ends, since a read or a
    // write that is under way completes only in an alertable wait of the thread that began it.
    void Run() {
        while (!m_stop) {
            RunOnce();
        }
        FlushWithoutWaiting();
        CloseAll();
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
            if (!BeginWrite(m_c)) {
                return -1;
            }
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
        c->loop = this;
        c->connectOv.hEvent = m_connectEvent;
        Client* listening = c.get();
        m_clients.push_back(std::move(c));
        if (ConnectNamedPipe(listening->pipe, &listening->connectOv)) {
            listening->connecting = true;  // its completion signals the connect event
            return true;
        }
        const DWORD e = GetLastError();
        if (e == ERROR_IO_PENDING) {
            listening->connecting = true;
        } else if (e == ERROR_PIPE_CONNECTED) {
            // Served by the loop's thread, which the first instance's caller is not.
            listening->arrived = true;
            SetEvent(m_connectEvent);
        } else {
            BeginClose(*listening);
            SetLastError(e);
            return false;
        }
        return true;
    }

    void RunOnce() {
        WaitForActivity(NextTimeoutMs());
        ++m_rounds;
        TakeConnects();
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

    // Until the wake, a connect, a completion (whose routine runs in the wait) or the time
    // given. A raise of the wake is taken back: what it stood for is served next.
    void WaitForActivity(DWORD timeoutMs) {
        const auto wake = reinterpret_cast<HANDLE>(m_wake->Waitable());
        HANDLE handles[2] = {wake, m_connectEvent};
        WaitForMultipleObjectsEx(2, handles, FALSE, timeoutMs, TRUE);
        if (WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) {
            m_wake->Clear();
        }
    }

    // The connects that have ended, each instance's by its own result: the event is shared,
    // so it is reset first and every instance that waits for a client is looked at.
    void TakeConnects() {
        ResetEvent(m_connectEvent);
        for (auto& p : m_clients) {
            Client& c = *p;
            if (c.arrived) {
                c.arrived = false;
                ConnectDone(c, ERROR_PIPE_CONNECTED);
                continue;
            }
            if (!c.connecting) {
                continue;
            }
            DWORD bytes = 0;
            if (GetOverlappedResult(c.pipe, &c.connectOv, &bytes, FALSE)) {
                ConnectDone(c, ERROR_SUCCESS);
            } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
                ConnectDone(c, GetLastError());
            }
        }
    }

    void ConnectDone(Client& c, DWORD error) {
        c.connecting = false;
        // A client that came and went before it was seen is served as one that is gone.
        if (!c.closing &&
            (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)) {
            Connected(c);
        } else {
            BeginClose(c);
        }
    }

    static Client& InstanceOf(OVERLAPPED* ov) { return *static_cast<Client*>(ov->hEvent); }

    static void CALLBACK ReadCompleted(DWORD error, DWORD bytes, OVERLAPPED* ov) {
        Client& c = InstanceOf(ov);
        c.loop->ReadDone(c, error, bytes);
    }

    static void CALLBACK WriteCompleted(DWORD error, DWORD bytes, OVERLAPPED* ov) {
        Client& c = InstanceOf(ov);
        c.loop->WriteDone(c, error, bytes);
    }

    void ReadDone(Client& c, DWORD error, DWORD bytes) {
        c.reading = false;
        if (!c.session || c.closing) {
            return;
        }
        if (error == ERROR_SUCCESS) {
            // A client's write of no bytes reads as none: nothing ends with it.
            c.session->Received(c.readBuf, bytes);
        } else if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
            // A pipe's client that closes is gone both ways; what it sent is read.
            c.session->PeerGone();
            c.session->InputEnded();
        } else if (error != ERROR_OPERATION_ABORTED && error != ERROR_MORE_DATA) {
            c.session->ReadFailed();
        }
    }

    void WriteDone(Client& c, DWORD error, DWORD bytes) {
        c.writing = false;
        if (!c.session || c.closing) {
            return;
        }
        if (error == ERROR_SUCCESS) {
            c.session->Sent(bytes);
        } else {
            c.session->PeerGone();
        }
    }

    // Writes writeBuf, whose completion routine runs in a later wait; false when the system
    // refused it.
    static bool BeginWrite(Client& c) {
        c.writeOv = OVERLAPPED{};
        c.writeOv.hEvent = &c;
        if (!WriteFileEx(c.pipe, c.writeBuf.data(), static_cast<DWORD>(c.writeBuf.size()),
                         &c.writeOv, &Loop::WriteCompleted)) {
            return false;
        }
        c.writing = true;
        return true;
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
            BeginWrite(c);
            BeginClose(c);
        } else {
            std::shared_ptr<WakeSignal> wake = m_wake;
            c.session = std::make_unique<ControlSession>(
                m_control, m_bus, m_limits, DescribePipeClient(c.pipe), [wake] { wake->Raise(); });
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
        c.readOv.hEvent = &c;
        if (ReadFileEx(c.pipe, c.readBuf, sizeof c.readBuf, &c.readOv, &Loop::ReadCompleted)) {
            c.reading = true;  // its completion routine runs in a later wait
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
            // Reads and writes end in their completion routines, connects in their results.
            SleepEx(10, TRUE);
            for (auto& p : m_clients) {
                DWORD bytes = 0;
                p->connecting = p->connecting &&
                                !GetOverlappedResult(p->pipe, &p->connectOv, &bytes, FALSE) &&
                                GetLastError() == ERROR_IO_INCOMPLETE;
            }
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
    std::shared_ptr<WakeSignal> m_wake;
    HANDLE m_connectEvent;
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
