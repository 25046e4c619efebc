// The GPRS-to-serial-port channel: one object per configured channel of type "GPRS_SERIAL".
#pragma once

#include <cstdint>
#include <memory>

#include "PluginApi.h"
#include "host/AcqThread.h"
#include "host/DateTime.h"
#include "host/ExByteArray.h"
#include "host/RuntimeClass.h"
#include "host/Text.h"

class CCommChannel;
class CQVRCommand;
class CRTUDef;
class CRTUState;
class HostWindow;

class QVR_PLUGIN_API CGPRS_SERIALAcq : public CQVRAcqThread {
public:
    // For dynamic creation through the run-time class record.
    CGPRS_SERIALAcq();
    // For the registered factory.
    explicit CGPRS_SERIALAcq(HostWindow* window);
    // Empties the receive buffer, then closes the port.
    ~CGPRS_SERIALAcq() override;

    // The factory registered with the host; null when no object can be had.
    static CQVRAcqThread* CreateNew(HostWindow* window);
    // The creation function of the run-time class record; null when no object can be had.
    static ObjectBase* CreateObject();

    const RuntimeClass* GetRuntimeClass() const override;
    static const RuntimeClass* _GetBaseClass();
    static const RuntimeClass classCGPRS_SERIALAcq;

    // Host interface overrides.
    void SingleStep() override;
    bool Initialize() override;
    int ReturnAck(const std::uint8_t* bytes, int length, CRTUDef* def) override;
    void SendCommandsDirect() override;
    void SendCommandsOfDial() override;

    // Byte utilities of the link format. They touch no member of the object.
    void AddExpendedByte(ByteBuffer& array, std::uint8_t value);
    void RemoveExpendedByte(ByteBuffer& array, std::uint8_t value);
    std::uint16_t CalcCRC(const std::uint8_t* data, std::int32_t length);

    // Appends the fixed 40-byte test frame to the receive buffer, at most once every 10 s.
    void TestGetData();

    CExByteArray m_RecvBuf;
    std::int32_t m_nSleepSecs = 15;
    std::int32_t m_nActiveSecs = 5;
    std::int32_t m_nCmdSecs = 3;
    std::int32_t m_nDialPort = 1;
    std::int32_t m_nDialType = 1;
    std::int32_t m_nDialConnectSecs = 22;
    std::int32_t m_nLinkHoldSecs = 40;
    std::int32_t m_bDialMode = 0;
    DateTime m_tmLastTest;

private:
    enum class SendMode { Direct, Dial };
    // What one send of a command needs, handed over whole by the pass.
    struct CommandSend {
        CQVRCommand* command = nullptr;  // the element of m_arrCommand at position
        int position = 0;                // the pass's index of it
        DateTime now;                    // the time the pass took for it
        CRTUState* state = nullptr;      // its RTU's state: the host's, shared, not owned
        std::unique_ptr<CRTUDef> def;    // its RTU's definition, released on every path
    };
    enum class ListChange {
        Kept,     // nothing was taken out of the list
        Removed,  // the command was destroyed and taken out: the next one is at its position
    };
    // The one send sequence of both passes.
    [[nodiscard]] ListChange TransmitCommand(CommandSend send, const CCommChannel& channel,
                                             SendMode mode);
};

// Registers the channel type with the host. Called by the host after loading the library.
extern "C" QVR_PLUGIN_API void QVRLibInit();
