// The seams through which a channel's base class reaches the world beyond the port:
// the log sink, the relay behind AddRelayString, the sink behind SwitchCommand and the one
// that hears of port outages.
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

// One start or end of an outage of a port: a channel's own port or a modem port of the relay.
struct PortEvent {
    enum class Kind {
        Lost,         // a port that had been open failed (open, read or write)
        NotPresent,   // before its first open: the device does not exist
        Unavailable,  // before its first open: it exists but cannot be opened
        Reopened,     // the end of a loss
        Opened,       // the end of an outage before the first open
    };
    enum class Of { ChannelPort, ModemPort };

    Kind kind = Kind::Lost;
    Of of = Of::ChannelPort;
    const CQVRAcqThread* channel = nullptr;  // whose own port it is; null for a modem port
    int port = 0;                            // the port's configured number
    Text device;                             // the port's own description of itself
    Text reason;                             // why the outage began; empty at its end

    bool Begins() const { return kind != Kind::Reopened && kind != Kind::Opened; }
};

// The host's messages about its ports: an outage is reported once when it starts and once
// when it ends, never once per attempt. Called from whichever thread saw the change (a
// channel's for its own port; for a modem port the one that called the relay), without the
// relay's locks held.
class QVRBASE_API IPortEventSink {
public:
    virtual ~IPortEventSink() = default;
    virtual void Report(const PortEvent& event) = 0;
};
