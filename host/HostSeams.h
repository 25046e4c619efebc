// The seams through which a channel's base class reaches the world beyond the port:
// the log sink, the relay behind AddRelayString and the sink behind SwitchCommand.
#pragma once

#include "QvrBaseApi.h"
#include "Text.h"

class CQVRAcqThread;
class CQVRCommand;

// Log lines as ReportMsg passes them: (kLogChannel, 0, kLogLevel, text) is a channel line,
// (kLogRtu, RTU id, kLogLevel, text) an RTU line. Text is raw GBK.
constexpr int kLogChannel = 1;
constexpr int kLogRtu = 2;
// The level every line of a channel is reported with.
constexpr int kLogLevel = 2;

class QVRBASE_API ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void Report(const CQVRAcqThread& channel, int kind, int id, int level,
                        const Text& text) = 0;
};

// Dial texts for a relay (modem) port. Below 0: no such port; 0: written, dialling begins;
// above 0: not taken now. Must return at once: it is called while a send pass holds the lock.
class QVRBASE_API IRelay {
public:
    virtual ~IRelay() = default;
    virtual int AddRelayString(const CQVRAcqThread& channel, int port, const Text& text) = 0;
};

// Takes a failed command (state 3) into the host's care. Must not touch the pending list:
// it is called inside a send pass.
class QVRBASE_API IFailedCommandSink {
public:
    virtual ~IFailedCommandSink() = default;
    virtual void SwitchCommand(CQVRAcqThread& channel, CQVRCommand* command) = 0;
};

// The runner's own messages about a channel's port: an outage is reported once when it starts
// and once when it ends, never once per step.
class QVRBASE_API IPortEventSink {
public:
    virtual ~IPortEventSink() = default;
    virtual void PortLost(const CQVRAcqThread& channel, const Text& device, const Text& reason) = 0;
    virtual void PortReopened(const CQVRAcqThread& channel, const Text& device) = 0;
    // The same two for a port that has not been open once since the channel started: it is
    // unavailable rather than lost (absent: the device does not exist), then it is opened.
    // By default told as above.
    virtual void PortUnavailable(const CQVRAcqThread& channel, const Text& device,
                                 const Text& reason, bool absent) {
        (void)absent;
        PortLost(channel, device, reason);
    }
    virtual void PortOpened(const CQVRAcqThread& channel, const Text& device) {
        PortReopened(channel, device);
    }
};
