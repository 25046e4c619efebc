// Whether a port is in an outage, and what its start and its end are: each is told once,
// never once per failed attempt. Before the port's first open a failure is no loss: the device
// is not present, or it cannot be opened, and the outage ends with the port opened rather than
// reopened. Channel ports and the modem ports of the relay keep one each.
#pragma once

#include <optional>

#include "HostSeams.h"
#include "QvrBaseApi.h"
#include "SerialPort.h"

class QVRBASE_API PortOutage {
public:
    // The port failed (to open, or under a read or write): the outage that begins, or nothing
    // while one is under way.
    std::optional<PortEvent::Kind> Fail(const PortStatus& status);
    // The port is open: the end of the outage under way, or nothing when there was none.
    std::optional<PortEvent::Kind> Open();
    // An outage under way is dropped untold: the port it was of has been replaced.
    void Forget() { m_inOutage = false; }

private:
    bool m_inOutage = false;
    bool m_everOpened = false;  // open at least once
};
