/*
 * Turns port callbacks into a runner message and, when there is a bus, a port event. The four
 * callbacks only choose the wording; TellOutage and TellEnd do the work, the first marking the
 * channel's status as in outage, the second taking that mark away. A channel missing from m_status
 * is still reported, but without a name or counters.
 */
#include "PortEventLog.h"

#include "LogWriter.h"
#include "TextCodec.h"
#include "host/AcqThread.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {
// s may be null: port 3 on device COM3 reads "port 3 (COM3)", and a status named A adds " of
// channel A".
std::string PortName(const CQVRAcqThread& channel, const Text& device, const ChannelStatus* s) {
    std::string name = "port " + std::to_string(channel.m_nPort) + " (" + GbkToUtf8(device) + ")";
    if (s) {
        name += " of channel " + s->name;
    }
    return name;
}
}  // namespace

void PortEventLog::TellOutage(const CQVRAcqThread& channel, const Text& device,
                              const std::string& state, const std::string& what,
                              const std::string& reason) {
    const auto it = m_status.find(&channel);
    ChannelStatus* s = it == m_status.end() ? nullptr : it->second;
    if (s) {
        // Counts calls, so a further report while inOutage is already set adds one more.
        ++s->outages;
        s->lastOutage = DateTime::Now().SecondsSinceZero();
        s->inOutage = true;
    }
    RunnerMessage(PortName(channel, device, s) + " " + what + ": " + reason, LogPriority::Warning);
    if (m_bus) {
        m_bus->Publish(MakePortEvent(s ? s->name : std::string(), channel.m_nPort,
                                     GbkToUtf8(device), state, reason));
    }
}

void PortEventLog::TellEnd(const CQVRAcqThread& channel, const Text& device,
                           const std::string& state) {
    const auto it = m_status.find(&channel);
    ChannelStatus* s = it == m_status.end() ? nullptr : it->second;
    if (s) {
        // outages and lastOutage keep their values, so the past outage stays on record.
        s->inOutage = false;
    }
    RunnerMessage(PortName(channel, device, s) + " " + state);
    if (m_bus) {
        m_bus->Publish(MakePortEvent(s ? s->name : std::string(), channel.m_nPort,
                                     GbkToUtf8(device), state, ""));
    }
}

void PortEventLog::PortLost(const CQVRAcqThread& channel, const Text& device, const Text& reason) {
    TellOutage(channel, device, "lost", "lost", GbkToUtf8(reason));
}

void PortEventLog::PortUnavailable(const CQVRAcqThread& channel, const Text& device,
                                   const Text& reason, bool absent) {
    // absent changes only the message; the event's state is "unavailable" either way.
    TellOutage(channel, device, "unavailable", absent ? "not present" : "cannot be opened",
               GbkToUtf8(reason));
}

void PortEventLog::PortReopened(const CQVRAcqThread& channel, const Text& device) {
    TellEnd(channel, device, "reopened");
}

void PortEventLog::PortOpened(const CQVRAcqThread& channel, const Text& device) {
    TellEnd(channel, device, "opened");
}

}  // namespace qvr::runner
