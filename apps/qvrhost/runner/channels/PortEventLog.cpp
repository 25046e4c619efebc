#include "channels/PortEventLog.h"

#include "core/TextCodec.h"
#include "host/DateTime.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

namespace {

// How a message says what happened: "lost", "not present", ..., "opened".
const char* MessageWord(PortEvent::Kind kind) {
    switch (kind) {
        case PortEvent::Kind::Lost:
            return "lost";
        case PortEvent::Kind::NotPresent:
            return "not present";
        case PortEvent::Kind::Unavailable:
            return "cannot be opened";
        case PortEvent::Kind::Reopened:
            return "reopened";
        case PortEvent::Kind::Opened:
            return "opened";
    }
    return "";
}

// The state a port event carries: a port never open yet is "unavailable", whatever the cause.
const char* EventState(PortEvent::Kind kind) {
    return kind == PortEvent::Kind::NotPresent || kind == PortEvent::Kind::Unavailable
               ? "unavailable"
               : MessageWord(kind);
}

// "NAME WORD: REASON" at the start of an outage, "NAME WORD" at its end.
void TellRunner(const std::string& name, const PortEvent& event, const std::string& reason) {
    if (event.Begins()) {
        RunnerMessage(name + " " + MessageWord(event.kind) + ": " + reason, LogPriority::Warning);
    } else {
        RunnerMessage(name + " " + MessageWord(event.kind));
    }
}

}  // namespace

void PortEventLog::Report(const PortEvent& event) {
    if (event.of == PortEvent::Of::ModemPort) {
        TellModemPort(event);
    } else {
        TellChannelPort(event);
    }
}

void PortEventLog::TellChannelPort(const PortEvent& event) {
    // The channel reporting is running, so its status stays until it stopped.
    ChannelStatus* s = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(m_statusMutex);
        const auto it = m_status.find(event.channel);
        s = it == m_status.end() ? nullptr : it->second;
    }
    if (s && event.Begins()) {
        ++s->outages;
        s->lastOutage = DateTime::Now().SecondsSinceZero();
    }
    if (s) {
        s->inOutage = event.Begins();
    }
    const std::string device = GbkToUtf8(event.device);
    const std::string reason = GbkToUtf8(event.reason);
    std::string name = "port " + std::to_string(event.port) + " (" + device + ")";
    if (s) {
        name += " of channel " + s->name;
    }
    TellRunner(name, event, reason);
    if (m_bus) {
        m_bus->Publish(MakePortEvent(s ? s->name : std::string(), event.port, device,
                                     EventState(event.kind), reason));
    }
}

// A modem port serves whichever channel dials through it: its outages are the runner's
// message alone, its device and reason as the relay gives them.
void PortEventLog::TellModemPort(const PortEvent& event) {
    TellRunner("modem port " + std::to_string(event.port) + " (" + event.device + ")", event,
               event.reason);
}

}  // namespace qvr::runner
