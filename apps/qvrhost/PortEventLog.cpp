/*
 * Turns port events into runner messages and keeps outage figures in the channel's status.
 * PortLost and PortUnavailable go through TellOutage, which counts; PortReopened and PortOpened go
 * through TellEnd, which only reports. Events are not filtered, so each call gives one message.
 */
#include "PortEventLog.h"

#include "LogWriter.h"
#include "TextCodec.h"
#include "host/AcqThread.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {
// Gives, for example, "port 3 (/dev/ttyS0) of channel direct"; the channel part is missing when no
// status is known.
std::string PortName(const CQVRAcqThread& channel, const Text& device, const ChannelStatus* s) {
    std::string name = "port " + std::to_string(channel.m_nPort) + " (" + GbkToUtf8(device) + ")";
    if (s)
        name += " of channel " + s->name;
    return name;
}
}  // namespace

void PortEventLog::TellOutage(const CQVRAcqThread& channel, const Text& device,
                              const std::string& what) {
    // Uses find, not [], because [] would insert an entry into a map that channel threads read
    // without a lock. A channel never passed to Watch still gets its message, but no counting.
    const auto it = m_status.find(&channel);
    ChannelStatus* s = it == m_status.end() ? nullptr : it->second;
    if (s) {
        ++s->outages;
        s->lastOutage = DateTime::Now().SecondsSinceZero();
    }
    RunnerMessage(PortName(channel, device, s) + " " + what, LogPriority::Warning);
}

void PortEventLog::TellEnd(const CQVRAcqThread& channel, const Text& device,
                           const std::string& what) {
    const auto it = m_status.find(&channel);
    RunnerMessage(PortName(channel, device, it == m_status.end() ? nullptr : it->second) + " " +
                  what);
}

void PortEventLog::PortLost(const CQVRAcqThread& channel, const Text& device, const Text& reason) {
    TellOutage(channel, device, "lost: " + GbkToUtf8(reason));
}

void PortEventLog::PortUnavailable(const CQVRAcqThread& channel, const Text& device,
                                   const Text& reason, bool absent) {
    TellOutage(channel, device,
               (absent ? "not present: " : "cannot be opened: ") + GbkToUtf8(reason));
}

void PortEventLog::PortReopened(const CQVRAcqThread& channel, const Text& device) {
    TellEnd(channel, device, "reopened");
}

void PortEventLog::PortOpened(const CQVRAcqThread& channel, const Text& device) {
    TellEnd(channel, device, "opened");
}

}  // namespace qvr::runner
