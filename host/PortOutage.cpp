/*
 * Turns a port's failures and opens into events: m_inOutage lets only a change of state through,
 * and m_everOpened, never cleared, picks which kind is told.
 */
#include "PortOutage.h"

std::optional<PortEvent::Kind> PortOutage::Fail(const PortStatus& status) {
    if (m_inOutage) {
        return std::nullopt;
    }
    m_inOutage = true;
    if (m_everOpened) {
        return PortEvent::Kind::Lost;
    }
    return status.error == PortError::NotFound ? PortEvent::Kind::NotPresent
                                               : PortEvent::Kind::Unavailable;
}

std::optional<PortEvent::Kind> PortOutage::Open() {
    // Both flags are read before being overwritten; otherwise a first open after a failure would
    // give Reopened.
    const bool ended = m_inOutage;
    const bool before = m_everOpened;
    m_inOutage = false;
    m_everOpened = true;
    if (!ended) {
        return std::nullopt;
    }
    return before ? PortEvent::Kind::Reopened : PortEvent::Kind::Opened;
}
