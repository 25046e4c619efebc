// The acquisition-thread base class: one object per configured channel, driven by the host.
//
// The virtual operations keep the host's slot order: the class library's object and thread
// operations (ObjectBase, ThreadBase), then the host interface below in its order. Do not add,
// remove or reorder virtual operations here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "CriticalSection.h"
#include "DateTime.h"
#include "ExByteArray.h"
#include "HostSeams.h"
#include "PortOutage.h"
#include "PtrArray.h"
#include "QvrBaseApi.h"
#include "ReopenPolicy.h"
#include "SerialPort.h"
#include "Text.h"
#include "ThreadBase.h"
#include "WakeSignal.h"

class CQVRCommand;
class CRTUDef;
class HostWindow;
class ProtocolChannelState;
struct RTUData;  // a block of measured data of one RTU; opaque here

class QVRBASE_API CQVRAcqThread : public ThreadBase {
public:
    CQVRAcqThread();
    explicit CQVRAcqThread(HostWindow* window);
    ~CQVRAcqThread() override;

    const RuntimeClass* GetRuntimeClass() const override;
    static const RuntimeClass* _GetBaseClass();

    // Thread operations the host supplies.
    const void* GetMessageMap() const override;
    bool InitInstance() override;
    // The channel loop: SingleStep, then wait for input on the port for at most the tick (the
    // idle wait while the channel is idle; until the next reopen attempt while its port is
    // closed after a failed open and nothing is pending), until RequestStop. Between two steps
    // it runs the between-steps hook. Input, Wake() and RequestStop() end a wait at once.
    int Run() override;
    int ExitInstance() override;

    // ---- Host interface, in slot order ----
    // Opens the port if it is closed; afterwards m_hComm is not -1 on success.
    virtual void ReOpenComm();
    virtual void SingleStep();
    virtual bool Initialize();
    virtual int ReturnAck(const std::uint8_t* bytes, int length, CRTUDef* def);
    virtual int AddRelayString(int port, const Text& text);
    virtual int AddString(const Text& text);
    virtual int SendString(const Text& text);
    virtual int SendRelayData(int port, const std::uint8_t* data, int length);
    virtual int SendBufferData(const std::uint8_t* data, int length);
    virtual void AddBufferData(CExByteArray* data, DateTime time, const Text& source, int kind);
    virtual void SaveRTUData(RTUData* data);
    virtual void SendCommandsDirect();
    virtual void SendCommandsOfDial();

    // ---- Host operations (not virtual) ----
    void CloseComm();
    // Appends what the port holds; non-zero when the read succeeded (also with no new bytes).
    int ReceiveFromComm(CExByteArray& buffer);
    // Non-zero when all length bytes were written.
    int WriteToComm(const std::uint8_t* data, int length);
    // (kLogChannel, 0, kLogLevel, text): channel log line; (kLogRtu, RTU id, kLogLevel, text):
    // RTU log line (the kinds of HostSeams.h).
    void ReportMsg(int kind, int id, int level, const Text& text);
    // Non-zero result and *pending 0: the port may be written now. Returns 0 while closed.
    int GetCommChState(std::uint32_t* errors, std::uint32_t* pending);
    // Hands a failed command (state 3) to the host.
    void SwitchCommand(CQVRCommand* command);

    // ---- Wiring by the host (runner and tests) ----
    void AttachPort(std::unique_ptr<ISerialPort> port);
    ISerialPort* Port() const { return m_port.get(); }
    void SetLogSink(ILogSink* sink) { m_log = sink; }
    void SetRelay(IRelay* relay) { m_relay = relay; }
    void SetFailedCommandSink(IFailedCommandSink* sink) { m_failed = sink; }
    void SetPortEventSink(IPortEventSink* sink) { m_portEvents = sink; }
    // Least time between two attempts to reopen a port that failed to open, on the host
    // clock's monotonic reading (ReopenPolicy; a second unless set). 0 lets every step try.
    void SetReopenIntervalMs(int ms) { m_reopen = ReopenPolicy(ms); }
    HostWindow* Window() const { return m_pWindow; }

    // Channel loop settings.
    void SetTickMs(int tickMs) { m_tickMs = tickMs; }
    // The idle wait: an idle setting below waits until input, a wake or a stop, and nothing
    // else ends it.
    static constexpr int kWaitUntilWoken = -1;
    // The longest wait while the channel is idle: its port open, no command pending. Whoever
    // adds commands or has time-driven work in the hook then calls Wake() when it is due.
    // 0: the tick; below 0 (kWaitUntilWoken): no limit. With an idle wait set, a closed port
    // with nothing pending waits for its next reopen attempt instead of the tick (never longer
    // than a positive idle wait).
    void SetIdleWaitMs(int idleWaitMs) { m_idleWaitMs = idleWaitMs; }
    void SetBetweenSteps(std::function<void()> hook) { m_betweenSteps = std::move(hook); }
    // Both end the current wait between steps at once (or the next one, when the loop is not
    // waiting); any thread.
    void RequestStop();
    void Wake();
    bool StopRequested() const { return m_stop.load(); }

    // ---- What the host's protocols keep per channel ----
    // The channel whose step runs on this thread (Run is in SingleStep), or null outside one.
    // A protocol's frame extraction is told no channel; this tells it whose bytes it sees.
    static CQVRAcqThread* SteppingChannel();
    // The state kept under key (the protocol's name) for this channel, made by make when there
    // is none yet; it lives as long as the channel. Any thread.
    ProtocolChannelState& KeepProtocolState(const Text& key,
                                            std::unique_ptr<ProtocolChannelState> (*make)());
    // The state kept under key, or null while there is none. Any thread.
    const ProtocolChannelState* FindProtocolState(const Text& key) const;

    static const RuntimeClass classCQVRAcqThread;

    // ---- Members the plug-in uses ----
    int m_nPort = 0;
    Text m_strType;
    std::intptr_t m_hComm = -1;
    CriticalSection m_csCommand;
    PtrArray<CQVRCommand> m_arrCommand;

protected:
    HostWindow* m_pWindow = nullptr;
    std::unique_ptr<ISerialPort> m_port;
    ILogSink* m_log = nullptr;
    IRelay* m_relay = nullptr;
    IFailedCommandSink* m_failed = nullptr;
    IPortEventSink* m_portEvents = nullptr;
    ReopenPolicy m_reopen;
    int m_tickMs = 100;
    int m_idleWaitMs = 0;
    std::function<void()> m_betweenSteps;
    std::atomic<bool> m_stop{false};
    WakeSignal m_wake;

private:
    void NoteOpenFailed(const PortStatus& status);
    void NoteOpened();
    // A port error: a device that is gone closes the port, so a later step reopens it.
    void HandlePortError(const PortStatus& status);
    void BeginOutage(const PortStatus& status);
    void TellPortEvent(PortEvent::Kind kind, const Text& reason);
    // Pending commands, or a list another thread holds (which may be adding some).
    bool HasPendingCommands();
    // Milliseconds until a closed port may be tried again; nothing when no attempt waits for
    // time.
    std::optional<std::int64_t> MsUntilReopen() const;
    // The wait after this step in milliseconds; below 0: no limit.
    long long NextWaitMs();
    void WaitBetweenSteps();

    PortOutage m_outage;
    // When the last open failed (monotonic reading of the host clock); nothing since it opened.
    std::optional<std::int64_t> m_lastFailedOpenMs;
    mutable std::mutex m_protocolStatesMutex;
    std::map<Text, std::unique_ptr<ProtocolChannelState>> m_protocolStates;
};
