// The relay behind AddRelayString: dial texts for the modem ports of the configuration.
//
// Each port holds a modem. The relay writes the channels' dial texts to it, reads the modem's
// result codes and logs them as channel lines of the channel that last wrote to that port, and
// keeps the modem's call state so that a second dial is refused while one is under way or a
// call is up. Dials that stay unanswered and calls that carry nothing for too long (no byte
// on the data line of the channel that dialled) are ended with the escape sequence and
// "ATH", as a modem's idle time-out would. When a call that had connected ends, for whatever
// reason, the channel that dialled is told: its line hears no RTU any more.
//
// AddRelayString is called while a send pass holds its lock: it never waits. The time-outs and
// the hang-up run in Service(), which the runner calls from its own loop; Service never waits
// either, so the hang-up is a small state machine advanced call by call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "HostSeams.h"
#include "ModemResultCode.h"
#include "QvrBaseApi.h"
#include "ReopenPolicy.h"
#include "SerialPort.h"
#include "Text.h"

class QVRBASE_API ModemRelay : public IRelay {
public:
    struct PortOptions {
        int dialTimeoutSecs = 60;  // a dial without any result code is ended after this; 0 = never
        int hangupAfterSecs = 60;  // a call idle this long is ended; 0 = never
    };
    struct Counters {
        std::uint64_t dialTexts = 0;    // texts written to the modem
        std::uint64_t resultCodes = 0;  // result codes read from it
    };
    // Monotonic seconds (any origin); the relay's guard times and time-outs run on it. Without
    // one the relay reads the host clock's monotonic reading (HostClock().MonotonicMs()).
    using SecondsSource = std::function<double()>;
    // When the relay saw the last byte written or received on that channel's data line, on
    // the relay's clock (any value before the call for none). Called with the relay's state
    // lock held: it must not call the relay.
    using LineActivity = std::function<double(const CQVRAcqThread& channel)>;
    // Told when a call that the channel dialled and that had connected ends (hung up by the
    // relay, NO CARRIER or the like from the modem, the modem port lost), and already when
    // the relay begins to hang it up. Called from Service(), without the state lock held.
    using CallEndReport = std::function<void(const CQVRAcqThread& dialler)>;

    explicit ModemRelay(ILogSink* log);
    ModemRelay(ILogSink* log, SecondsSource now);
    ~ModemRelay() override;
    ModemRelay(const ModemRelay&) = delete;
    ModemRelay& operator=(const ModemRelay&) = delete;

    // A port configured under its number; a second port with the same number replaces the first.
    void AddPort(int number, std::unique_ptr<ISerialPort> port, PortOptions options);
    bool HasPort(int number) const;
    // The port and whatever call it had are gone (closed without hanging up); no channel may
    // dial through it any more.
    void RemovePort(int number);

    // -1: no such port; 1: not taken now (cannot be opened or written, a dial still unanswered,
    // a call up or being hung up); 0: written. A closed modem port is opened here; after a
    // failed open it is tried again no sooner than the reopen policy lets it (a second on the
    // relay's clock): until then the text is not taken.
    int AddRelayString(const CQVRAcqThread& channel, int port, const Text& text) override;

    // Reads result codes and logs each as a channel line (1, 0, 2) of the channel that last
    // wrote to that port; runs the dial and hang-up time-outs. Never blocks.
    void Service();
    // The input waitables of the open modem ports, for the runner's wait (WaitForAnyInput).
    std::vector<std::intptr_t> InputWaitables();
    Counters CountersOf(int port) const;

    // Told once when a modem port becomes unusable (it cannot be opened, or a read or write
    // failed) and once when it is open again, as a port event of a modem port. Not owned;
    // before the relay is used.
    void SetPortEventSink(IPortEventSink* sink);
    void SetLineActivity(LineActivity activity);
    void SetCallEndReport(CallEndReport report);

    // A channel that goes away: its lines are no longer logged (the modem keeps its state).
    void ForgetChannel(const CQVRAcqThread& channel);

    // Escape sequence and the silence kept before and after it.
    static constexpr char kEscape[] = "+++";
    static constexpr char kHangUp[] = "ATH\r";
    static constexpr double kGuardSecs = 1.0;

    enum class CallState { Idle, Dialling, Connected, GuardBefore, GuardAfter };
    // For diagnostics and tests; Idle for an unknown port.
    CallState StateOf(int port) const;

private:
    struct Modem;
    struct PendingLine {
        const CQVRAcqThread* channel;
        Text text;
    };

    int WriteRelayString(const CQVRAcqThread& channel, int port, const Text& text);
    void ServiceModem(Modem& modem, double now, std::vector<PendingLine>& lines);
    void ReadResults(Modem& modem, double now, std::vector<PendingLine>& lines);
    void ApplyResult(Modem& modem, ModemResult result, double now);
    void RunTimeouts(Modem& modem, double now);
    bool WriteText(Modem& modem, const Text& text, double now);
    bool OpenPort(Modem& modem, double now);
    void ClosePort(Modem& modem);
    void MarkLost(Modem& modem, const PortStatus& status);
    void NotePortEvent(const Modem& modem, PortEvent::Kind kind, const Text& reason);
    double IdleSince(const Modem& modem) const;
    void NoteCallEnding(Modem& modem);
    void EndCall(Modem& modem);
    void ReportOutages();
    void ReportCallEnds();

    ILogSink* m_log;
    SecondsSource m_now;
    const ReopenPolicy m_reopen;  // for every modem port, as for the channels' ports
    std::mutex m_reportMutex;     // held while lines are handed to the log sink
    mutable std::mutex m_mutex;   // the modems and their state
    std::map<int, std::unique_ptr<Modem>> m_modems;
    IPortEventSink* m_portEvents = nullptr;
    std::vector<PortEvent> m_portEventsDue;  // gathered under m_mutex, told after it
    LineActivity m_lineActivity;
    CallEndReport m_callEndReport;
    std::vector<const CQVRAcqThread*> m_callEnds;  // the same for ended calls' diallers
};
