#include "ModemRelay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "HostClock.h"
#include "PortOutage.h"

struct ModemRelay::Modem {
    std::unique_ptr<ISerialPort> port;
    PortOptions options;
    CallState state = CallState::Idle;
    double stateSince = 0;                   // when the dial or the call began
    double lastWriteAt = -1e18;              // last byte written: the guard time counts from here
    double escapeAt = 0;                     // when "+++" went out
    const CQVRAcqThread* channel = nullptr;  // the last writer: owner of the modem's lines
    const CQVRAcqThread* dialler = nullptr;  // who dialled the dial or call under way
    bool connected = false;                  // the call under way has connected
    ModemLineSplitter splitter;
    Counters counters;
    int number = 0;
    PortOutage outage;
    std::optional<std::int64_t> lastFailedOpenMs;  // on the relay's clock; nothing since open
};

namespace {

// The host clock's monotonic reading, in seconds.
double HostMonotonicSeconds() {
    return static_cast<double>(HostClock().MonotonicMs()) / 1000.0;
}

bool IsDialText(const Text& text) {
    return text.size() >= 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'A' &&
           std::toupper(static_cast<unsigned char>(text[1])) == 'T' &&
           std::toupper(static_cast<unsigned char>(text[2])) == 'D';
}

bool TimedOut(int limitSecs, double since, double now) {
    return limitSecs > 0 && now - since >= limitSecs;
}

std::int64_t ToMs(double seconds) {
    return static_cast<std::int64_t>(std::floor(seconds * 1000.0));
}

}  // namespace

ModemRelay::ModemRelay(ILogSink* log) : ModemRelay(log, HostMonotonicSeconds) {}

ModemRelay::ModemRelay(ILogSink* log, SecondsSource now)
    : m_log(log), m_now(now ? std::move(now) : SecondsSource(HostMonotonicSeconds)) {}

ModemRelay::~ModemRelay() = default;

void ModemRelay::AddPort(int number, std::unique_ptr<ISerialPort> port, PortOptions options) {
    auto modem = std::make_unique<Modem>();
    modem->port = std::move(port);
    modem->options = options;
    modem->number = number;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_modems[number] = std::move(modem);
}

void ModemRelay::RemovePort(int number) {
    std::unique_ptr<Modem> gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_modems.find(number);
        if (it == m_modems.end()) {
            return;
        }
        gone = std::move(it->second);
        m_modems.erase(it);
    }
    // Closed outside the lock, as a port may take its time.
}

bool ModemRelay::HasPort(int number) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modems.count(number) != 0;
}

int ModemRelay::AddRelayString(const CQVRAcqThread& channel, int port, const Text& text) {
    const int result = WriteRelayString(channel, port, text);
    ReportOutages();
    return result;
}

int ModemRelay::WriteRelayString(const CQVRAcqThread& channel, int port, const Text& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_modems.find(port);
    if (it == m_modems.end() || !it->second->port) {
        return -1;
    }
    Modem& modem = *it->second;
    const double now = m_now();
    if (modem.state != CallState::Idle || !OpenPort(modem, now)) {
        return 1;
    }
    if (!WriteText(modem, text, now)) {
        return 1;
    }
    modem.channel = &channel;
    ++modem.counters.dialTexts;
    if (IsDialText(text)) {
        modem.state = CallState::Dialling;
        modem.stateSince = now;
        modem.dialler = &channel;
        modem.connected = false;
    }
    return 0;
}

void ModemRelay::Service() {
    // The report lock keeps a channel from being forgotten while its lines are being logged;
    // the state lock is let go before the sink is called.
    std::lock_guard<std::mutex> reporting(m_reportMutex);
    std::vector<PendingLine> lines;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const double now = m_now();
        for (auto& entry : m_modems) {
            ServiceModem(*entry.second, now, lines);
        }
    }
    ReportOutages();
    ReportCallEnds();
    if (!m_log) {
        return;
    }
    for (const PendingLine& line : lines) {
        m_log->Report(*line.channel, kLogChannel, 0, kLogLevel, line.text);
    }
}

std::vector<std::intptr_t> ModemRelay::InputWaitables() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::intptr_t> waitables;
    for (const auto& entry : m_modems) {
        ISerialPort* port = entry.second->port.get();
        if (!port || !port->IsOpen()) {
            continue;
        }
        const std::intptr_t waitable = port->InputWaitable();
        if (waitable != -1) {
            waitables.push_back(waitable);
        }
    }
    return waitables;
}

ModemRelay::Counters ModemRelay::CountersOf(int port) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_modems.find(port);
    return it == m_modems.end() ? Counters() : it->second->counters;
}

ModemRelay::CallState ModemRelay::StateOf(int port) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_modems.find(port);
    return it == m_modems.end() ? CallState::Idle : it->second->state;
}

void ModemRelay::SetPortEventSink(IPortEventSink* sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_portEvents = sink;
}

void ModemRelay::SetLineActivity(LineActivity activity) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lineActivity = std::move(activity);
}

void ModemRelay::SetCallEndReport(CallEndReport report) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callEndReport = std::move(report);
}

// Called with the report lock held, so that no dialler is forgotten while it is told.
void ModemRelay::ReportCallEnds() {
    std::vector<const CQVRAcqThread*> diallers;
    CallEndReport report;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        diallers.swap(m_callEnds);
        report = m_callEndReport;
    }
    if (report) {
        for (const CQVRAcqThread* dialler : diallers) {
            report(*dialler);
        }
    }
}

void ModemRelay::ReportOutages() {
    std::vector<PortEvent> events;
    IPortEventSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        events.swap(m_portEventsDue);
        sink = m_portEvents;
    }
    if (sink) {
        for (const PortEvent& event : events) {
            sink->Report(event);
        }
    }
}

void ModemRelay::MarkLost(Modem& modem, const PortStatus& status) {
    if (const auto start = modem.outage.Fail(status)) {
        NotePortEvent(modem, *start, DescribePortStatus(status));
    }
}

void ModemRelay::NotePortEvent(const Modem& modem, PortEvent::Kind kind, const Text& reason) {
    PortEvent event;
    event.kind = kind;
    event.of = PortEvent::Of::ModemPort;
    event.port = modem.number;
    event.device = modem.port->Describe();
    event.reason = reason;
    m_portEventsDue.push_back(std::move(event));
}

void ModemRelay::ForgetChannel(const CQVRAcqThread& channel) {
    std::lock_guard<std::mutex> reporting(m_reportMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_modems) {
        if (entry.second->channel == &channel) {
            entry.second->channel = nullptr;
        }
        if (entry.second->dialler == &channel) {
            entry.second->dialler = nullptr;
        }
    }
    m_callEnds.erase(std::remove(m_callEnds.begin(), m_callEnds.end(), &channel), m_callEnds.end());
}

void ModemRelay::ServiceModem(Modem& modem, double now, std::vector<PendingLine>& lines) {
    if (!modem.port || !modem.port->IsOpen()) {
        return;
    }
    ReadResults(modem, now, lines);
    if (modem.port->IsOpen()) {
        RunTimeouts(modem, now);
    }
}

void ModemRelay::ReadResults(Modem& modem, double now, std::vector<PendingLine>& lines) {
    ByteBuffer bytes;
    const PortStatus status = modem.port->ReadAvailable(bytes);
    if (!status.ok()) {
        // The modem went away: whatever call it had is gone with it. The next dial text
        // reopens the port.
        if (status.error == PortError::Gone || status.error == PortError::NotOpen) {
            MarkLost(modem, status);
            ClosePort(modem);
        }
        return;
    }
    std::vector<Text> texts;
    modem.splitter.Feed(bytes.data(), bytes.size(), texts);
    for (const Text& text : texts) {
        const ModemResult result = ParseModemResultCode(text);
        if (result == ModemResult::None) {
            continue;  // the echo of a command, or noise
        }
        ++modem.counters.resultCodes;
        if (modem.channel) {
            lines.push_back(PendingLine{modem.channel, text});
        }
        ApplyResult(modem, result, now);
    }
}

void ModemRelay::ApplyResult(Modem& modem, ModemResult result, double now) {
    const bool failed = IsFailedCallResult(result);
    switch (modem.state) {
        case CallState::Idle:
            // An incoming call answered by the modem is a call like any other (no channel
            // dialled it).
            if (result == ModemResult::Connect) {
                modem.state = CallState::Connected;
                modem.stateSince = now;
                modem.connected = true;
            }
            break;
        case CallState::Dialling:
            // "OK" ends a voice dial ("ATD...;"): the call is up in command mode.
            if (result == ModemResult::Connect || result == ModemResult::Ok) {
                modem.state = CallState::Connected;
                modem.stateSince = now;
                modem.connected = true;
            } else if (failed) {
                EndCall(modem);
            }
            break;
        case CallState::Connected:
            if (failed) {
                EndCall(modem);
            }
            break;
        case CallState::GuardBefore:
        case CallState::GuardAfter:
            // The call ended on its own while we were about to end it.
            if (failed && result != ModemResult::Error) {
                EndCall(modem);
            }
            break;
    }
}

// The call is idle from its start or from the last byte on the data line of the channel
// that dialled, whichever is later.
double ModemRelay::IdleSince(const Modem& modem) const {
    double since = modem.stateSince;
    if (modem.dialler && m_lineActivity) {
        since = std::max(since, m_lineActivity(*modem.dialler));
    }
    return since;
}

void ModemRelay::RunTimeouts(Modem& modem, double now) {
    if (modem.state == CallState::Dialling &&
        TimedOut(modem.options.dialTimeoutSecs, modem.stateSince, now)) {
        modem.state = CallState::GuardBefore;
    }
    if (modem.state == CallState::Connected &&
        TimedOut(modem.options.hangupAfterSecs, IdleSince(modem), now)) {
        modem.state = CallState::GuardBefore;
        // Told now, while the call still stands, so that nothing more is written to a line
        // that is about to go quiet.
        NoteCallEnding(modem);
    }
    if (modem.state == CallState::GuardBefore && now - modem.lastWriteAt >= kGuardSecs) {
        if (!WriteText(modem, kEscape, now)) {
            return;
        }
        modem.escapeAt = now;
        modem.state = CallState::GuardAfter;
        return;  // the guard after the escape starts now
    }
    if (modem.state == CallState::GuardAfter && now - modem.escapeAt >= kGuardSecs) {
        if (WriteText(modem, kHangUp, now)) {
            EndCall(modem);
        }
    }
}

void ModemRelay::NoteCallEnding(Modem& modem) {
    if (modem.connected && modem.dialler) {
        m_callEnds.push_back(modem.dialler);
    }
}

// Whatever ended it: the modem is free, and a call that had connected is told of.
void ModemRelay::EndCall(Modem& modem) {
    NoteCallEnding(modem);
    modem.state = CallState::Idle;
    modem.connected = false;
    modem.dialler = nullptr;
}

bool ModemRelay::OpenPort(Modem& modem, double now) {
    if (modem.port->IsOpen()) {
        return true;
    }
    const std::int64_t nowMs = ToMs(now);
    if (!m_reopen.MayTryNow(modem.lastFailedOpenMs, nowMs)) {
        return false;
    }
    const PortStatus status = modem.port->Open();
    if (!status.ok()) {
        modem.lastFailedOpenMs = nowMs;
        MarkLost(modem, status);
        return false;
    }
    modem.lastFailedOpenMs.reset();
    modem.splitter.Reset();
    if (const auto end = modem.outage.Open()) {
        NotePortEvent(modem, *end, Text());
    }
    return true;
}

bool ModemRelay::WriteText(Modem& modem, const Text& text, double now) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const PortStatus status = modem.port->Write(bytes, text.size());
    if (!status.ok()) {
        MarkLost(modem, status);
        ClosePort(modem);
        return false;
    }
    modem.lastWriteAt = now;
    return true;
}

void ModemRelay::ClosePort(Modem& modem) {
    modem.port->Close();
    EndCall(modem);
    modem.splitter.Reset();
}
