/*
 * Runs one channel's loop: each round takes a step, calls an optional hook, then waits for input,
 * a wake or a deadline. The port functions share m_port and m_hComm, where -1 means closed. A port
 * that is gone is closed, and ReOpenComm opens it again once the retry delay allows. m_outage
 * decides which failures and recoveries are told as port events. The remaining functions are plain
 * defaults, services passed on to optional host objects, and state kept for protocols by key.
 */
#include "AcqThread.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "Command.h"
#include "HostClock.h"
#include "HostModule.h"
#include "PortWait.h"
#include "Protocol.h"

namespace {

constexpr std::uint32_t kNoSchema = 0xFFFF;
// Without a wake descriptor (the system gave none) the loop waits in slices of this, so that
// a stop request is still seen soon.
constexpr int kStopCheckMs = 20;

// One value per thread, so channels stepping on different threads do not see each other; it is
// null on a thread that is not inside a step.
thread_local CQVRAcqThread* t_steppingChannel = nullptr;

// Marks the channel whose step runs on this thread for as long as it lives.
class SteppingScope {
public:
    // Keeps the value it finds, so that a scope opened inside another gives the outer channel back
    // when it ends.
    explicit SteppingScope(CQVRAcqThread& channel) : m_outer(t_steppingChannel) {
        t_steppingChannel = &channel;
    }
    ~SteppingScope() { t_steppingChannel = m_outer; }
    SteppingScope(const SteppingScope&) = delete;
    SteppingScope& operator=(const SteppingScope&) = delete;

private:
    CQVRAcqThread* m_outer;
};

}  // namespace

const RuntimeClass CQVRAcqThread::classCQVRAcqThread = {
    "CQVRAcqThread", sizeof(CQVRAcqThread), kNoSchema, nullptr, &CQVRAcqThread::_GetBaseClass};

namespace {
const KnownClassEntry g_acqThreadEntry(HostLibraryModule(), &CQVRAcqThread::classCQVRAcqThread);
}  // namespace

CQVRAcqThread::CQVRAcqThread() = default;

CQVRAcqThread::CQVRAcqThread(HostWindow* window) : m_pWindow(window) {}

CQVRAcqThread::~CQVRAcqThread() {
    CloseComm();
}

const RuntimeClass* CQVRAcqThread::GetRuntimeClass() const {
    return &classCQVRAcqThread;
}

const RuntimeClass* CQVRAcqThread::_GetBaseClass() {
    return &ThreadBase::classThreadBase;
}

const void* CQVRAcqThread::GetMessageMap() const {
    return nullptr;
}

bool CQVRAcqThread::InitInstance() {
    return true;
}

int CQVRAcqThread::ExitInstance() {
    return 0;
}

// ---- Host interface defaults ----

void CQVRAcqThread::SingleStep() {}

bool CQVRAcqThread::Initialize() {
    return true;
}

int CQVRAcqThread::ReturnAck(const std::uint8_t*, int, CRTUDef*) {
    return 0;
}

int CQVRAcqThread::AddRelayString(int port, const Text& text) {
    // Without a relay the answer is -1, which the dial pass takes as no such port, so the command
    // fails.
    return m_relay ? m_relay->AddRelayString(*this, port, text) : -1;
}

int CQVRAcqThread::AddString(const Text&) {
    return 0;
}

int CQVRAcqThread::SendString(const Text& text) {
    // WriteToComm takes an int length. A larger text is refused whole, with the same 0 as a failed
    // write.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return 0;
    }
    return WriteToComm(reinterpret_cast<const std::uint8_t*>(text.data()),
                       static_cast<int>(text.size()));
}

int CQVRAcqThread::SendRelayData(int, const std::uint8_t*, int) {
    return 0;
}

int CQVRAcqThread::SendBufferData(const std::uint8_t* data, int length) {
    return WriteToComm(data, length);
}

void CQVRAcqThread::AddBufferData(CExByteArray*, DateTime, const Text&, int) {}

void CQVRAcqThread::SaveRTUData(RTUData*) {}

void CQVRAcqThread::SendCommandsDirect() {}

void CQVRAcqThread::SendCommandsOfDial() {}

// ---- Port ----

void CQVRAcqThread::AttachPort(std::unique_ptr<ISerialPort> port) {
    // The old port is closed while m_port still holds it. Its outage and its last failed open are
    // then forgotten, so the new port does not inherit its retry delay.
    CloseComm();
    m_port = std::move(port);
    m_outage.Forget();
    m_lastFailedOpenMs.reset();
}

void CQVRAcqThread::ReOpenComm() {
    if (m_hComm != -1 || !m_port) {
        return;
    }
    // A port that is already open is adopted by its handle: Open is not called and no port event
    // is told.
    if (m_port->IsOpen()) {
        m_hComm = m_port->Handle();
        return;
    }
    if (!m_reopen.MayTryNow(m_lastFailedOpenMs, HostClock().MonotonicMs())) {
        return;
    }
    const PortStatus status = m_port->Open();
    if (status.ok()) {
        m_hComm = m_port->Handle();
        NoteOpened();
    } else {
        NoteOpenFailed(status);
    }
}

std::optional<std::int64_t> CQVRAcqThread::MsUntilReopen() const {
    return m_reopen.WaitMs(m_lastFailedOpenMs, HostClock().MonotonicMs());
}

void CQVRAcqThread::NoteOpenFailed(const PortStatus& status) {
    // Read after Open has returned, so the time a slow attempt took does not count towards the
    // delay before the next one.
    m_lastFailedOpenMs = HostClock().MonotonicMs();
    BeginOutage(status);
}

void CQVRAcqThread::NoteOpened() {
    m_lastFailedOpenMs.reset();
    if (const auto end = m_outage.Open()) {
        TellPortEvent(*end, Text());
    }
}

void CQVRAcqThread::BeginOutage(const PortStatus& status) {
    if (const auto start = m_outage.Fail(status)) {
        TellPortEvent(*start, DescribePortStatus(status));
    }
}

void CQVRAcqThread::TellPortEvent(PortEvent::Kind kind, const Text& reason) {
    if (!m_portEvents) {
        return;
    }
    PortEvent event;
    event.kind = kind;
    event.of = PortEvent::Of::ChannelPort;
    event.channel = this;
    event.port = m_nPort;
    event.device = m_port ? m_port->Describe() : Text();
    event.reason = reason;
    m_portEvents->Report(event);
}

void CQVRAcqThread::HandlePortError(const PortStatus& status) {
    // Errors other than Gone leave the port open: the failed call returns 0 and a later call uses
    // the same handle. A loss does not set m_lastFailedOpenMs, so by itself it starts no retry
    // delay.
    if (status.error != PortError::Gone) {
        return;
    }
    BeginOutage(status);
    CloseComm();
}

void CQVRAcqThread::CloseComm() {
    if (m_port) {
        m_port->Close();
    }
    m_hComm = -1;
}

// Returns 1 for a read that succeeded, even one that brought no bytes, and 0 for a closed port or
// an error. Whatever a failed read left in received is dropped.
int CQVRAcqThread::ReceiveFromComm(CExByteArray& buffer) {
    if (m_hComm == -1 || !m_port) {
        return 0;
    }
    ByteBuffer received;
    const PortStatus status = m_port->ReadAvailable(received);
    if (!status.ok()) {
        HandlePortError(status);
        return 0;
    }
    // Add takes an int count: a read larger than that is appended in parts.
    std::size_t done = 0;
    while (done < received.size()) {
        const std::size_t part = std::min<std::size_t>(received.size() - done, INT_MAX);
        buffer.Add(received.data() + done, static_cast<int>(part));
        done += part;
    }
    return 1;
}

int CQVRAcqThread::WriteToComm(const std::uint8_t* data, int length) {
    if (m_hComm == -1 || !m_port || length < 0 || (data == nullptr && length > 0)) {
        return 0;
    }
    const PortStatus status = m_port->Write(data, static_cast<std::size_t>(length));
    if (!status.ok()) {
        HandlePortError(status);
        return 0;
    }
    return 1;
}

// Either pointer may be null. When the result is 0, neither value has been written.
int CQVRAcqThread::GetCommChState(std::uint32_t* errors, std::uint32_t* pending) {
    if (m_hComm == -1 || !m_port) {
        return 0;
    }
    PortOutputState state;
    const PortStatus status = m_port->OutputState(state);
    if (!status.ok()) {
        HandlePortError(status);
        return 0;
    }
    if (errors) {
        *errors = state.errors;
    }
    if (pending) {
        *pending = state.pending;
    }
    return 1;
}

// ---- Host services ----

void CQVRAcqThread::ReportMsg(int kind, int id, int level, const Text& text) {
    if (m_log) {
        m_log->Report(*this, kind, id, level, text);
    }
}

void CQVRAcqThread::SwitchCommand(CQVRCommand* command) {
    if (m_failed && command) {
        m_failed->SwitchCommand(*this, command);
    }
}

// ---- Channel loop ----

void CQVRAcqThread::RequestStop() {
    // The flag is set before the wake is raised, so a loop woken by it finds the stop request.
    m_stop.store(true);
    m_wake.Raise();
}

void CQVRAcqThread::Wake() {
    m_wake.Raise();
}

int CQVRAcqThread::Run() {
    while (!StopRequested()) {
        {
            // Ends with the inner block, so m_betweenSteps and the wait no longer count as part of
            // the step.
            const SteppingScope stepping(*this);
            SingleStep();
        }
        if (StopRequested()) {
            break;
        }
        if (m_betweenSteps) {
            m_betweenSteps();
        }
        WaitBetweenSteps();
    }
    return ExitInstance();
}

bool CQVRAcqThread::HasPendingCommands() {
    // Does not block the loop: a list locked by another thread counts as not empty, so the loop
    // waits just a tick and looks again.
    std::unique_lock<CriticalSection> lock(m_csCommand, std::try_to_lock);
    return !lock.owns_lock() || m_arrCommand.GetSize() != 0;
}

// Pending commands keep the tick: a pass decides when each may go, and the host's care of
// them runs by the clock. Without them a step has nothing to do by the clock: on an open
// port it waits for input (the idle wait), on a closed one for the next reopen attempt. A
// port that cannot tell of input keeps the tick, and so does a closed port whose reopen is
// tried at every step.
long long CQVRAcqThread::NextWaitMs() {
    if (m_idleWaitMs == 0 || !m_port || HasPendingCommands()) {
        return m_tickMs;
    }
    if (m_hComm == -1) {
        const std::optional<std::int64_t> untilReopen = MsUntilReopen();
        if (!untilReopen) {
            return m_tickMs;
        }
        // The nearer of the two ends the wait: a reopen due in 5000 ms with an idle wait of 2000
        // gives 2000. A negative idle wait means no limit, so the reopen time stands alone.
        return m_idleWaitMs > 0 ? std::min<long long>(*untilReopen, m_idleWaitMs) : *untilReopen;
    }
    if (m_port->InputWaitable() == -1) {
        return m_tickMs;
    }
    return m_idleWaitMs;
}

void CQVRAcqThread::WaitBetweenSteps() {
    const long long waitMs = NextWaitMs();
    const bool unlimited = waitMs < 0;
    const std::int64_t deadline = HostClock().MonotonicMs() + (unlimited ? 0 : waitMs);
    while (!StopRequested()) {
        long long left = -1;
        if (!unlimited) {
            left = deadline - HostClock().MonotonicMs();
            if (left <= 0) {
                return;
            }
        }
        const std::intptr_t port = (m_hComm != -1 && m_port) ? m_port->InputWaitable() : -1;
        const std::intptr_t wake = m_wake.Waitable();
        long long span = left;
        if (wake == -1) {
            // With 50 ms left the waits are 20, 20 and 10 ms, and the loop tests the stop flag
            // between them.
            span = unlimited ? kStopCheckMs : std::min<long long>(left, kStopCheckMs);
        }
        const WaitEnd end =
            WaitForInputOrWake(port, wake, static_cast<int>(std::min<long long>(span, INT_MAX)));
        if (end == WaitEnd::Woken) {
            // Cleared before the return, as a wake left raised would end the next wait at once.
            m_wake.Clear();
            return;
        }
        if (end == WaitEnd::Input) {
            // The input is not read here; the next step receives it.
            return;
        }
    }
}

// ---- What the host's protocols keep per channel ----

CQVRAcqThread* CQVRAcqThread::SteppingChannel() {
    return t_steppingChannel;
}

ProtocolChannelState& CQVRAcqThread::KeepProtocolState(
    const Text& key, std::unique_ptr<ProtocolChannelState> (*make)()) {
    std::lock_guard<std::mutex> lock(m_protocolStatesMutex);
    std::unique_ptr<ProtocolChannelState>& state = m_protocolStates[key];
    if (!state) {
        // Made once per key, under the lock. make must return an object, and it must not call this
        // function or FindProtocolState on the same channel, because the mutex is not recursive
        // and the thread would block itself.
        state = make();
    }
    return *state;
}

const ProtocolChannelState* CQVRAcqThread::FindProtocolState(const Text& key) const {
    std::lock_guard<std::mutex> lock(m_protocolStatesMutex);
    const auto it = m_protocolStates.find(key);
    // Unlike KeepProtocolState this creates nothing: an unknown key gives null. The lock covers
    // the lookup, not the caller's later use of the state.
    return it == m_protocolStates.end() ? nullptr : it->second.get();
}
