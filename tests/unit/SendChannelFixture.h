// A channel with its port, log, relay and failed-command sink on the in-memory seams, one
// channel record and one RTU in the host store, the send-test protocol and a fake clock:
// what the send, dial and acknowledgement tests start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "host/CommChannel.h"
#include "host/Command.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "plugin/GPRS_SERIALAcq.h"
#include "tests/support/EventLog.h"
#include "tests/support/FailedCommandRecorder.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LockJournal.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/ScriptedRelay.h"
#include "tests/support/SendTestProtocol.h"
#include "tests/support/StoreReset.h"

// A command that tells when it is destroyed.
class WatchedCommand : public CQVRCommand {
public:
    explicit WatchedCommand(bool* destroyed) : m_destroyed(destroyed) {}
    ~WatchedCommand() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

class SendChannelFixture : public testing::Test {
protected:
    static constexpr int kPort = 3;
    static constexpr int kRtu = 17;
    static constexpr int kAddress = 0x0205;

    SendChannelFixture() : clock(At(2024, 5, 1, 10, 0, 0)), channel(nullptr) {
        CCommChannel record;
        record.m_strName = "CH1";
        record.m_strType = "GPRS_SERIAL";
        record.m_nPort = kPort;
        record.m_nCmdInterval = 1;
        HostStore::Instance().PutChannel(record);
        PutRtu(kRtu, kAddress);
        SendTestProtocol::Install();

        channel.m_nPort = kPort;
        channel.m_strType = "GPRS_SERIAL";
        port = &AttachMemoryPort(channel);
        channel.SetLogSink(&log);
        channel.SetRelay(&relay);
        channel.SetFailedCommandSink(&failed);
        channel.ReOpenComm();
    }

    ~SendChannelFixture() override {
        for (int i = 0; i < channel.m_arrCommand.GetSize(); ++i) {
            delete channel.m_arrCommand.GetAt(i);
        }
        channel.m_arrCommand.RemoveAll();
    }

    static void PutRtu(int rtuId, int address) {
        CRTUDef def;
        def.m_nRTUID = rtuId;
        def.m_nAddress = address;
        HostStore::Instance().PutRTU(def);
    }

    void SetCmdInterval(int minutes) {
        std::unique_ptr<CCommChannel> record(CCommChannelRT::GetCommChannelRT("CH1"));
        record->m_nCmdInterval = minutes;
        HostStore::Instance().PutChannel(*record);
    }

    // From now on the port's writes, the log lines, the relay calls, the failed commands and
    // each taking and release of the command lock go into journal, in the order they happen.
    void KeepJournal() {
        log.SetJournal(&journal);
        port->SetJournal(&journal);
        relay.SetJournal(&journal);
        failed.SetJournal(&journal);
        lockJournal = std::make_unique<LockJournal>(channel.m_csCommand, journal);
    }

    static CRTUState& State(int rtuId = kRtu) { return *CRTUState::GetRTUState(rtuId); }

    // An RTU that has just been in contact: a direct-mode command goes out at once.
    void InContact(int rtuId = kRtu) {
        State(rtuId).m_tmLastContact = clock.Now();
        State(rtuId).m_bAwake = false;
    }

    // A due command of the send-test protocol, appended to the pending list.
    CQVRCommand* AddCommand(const Text& phone = "123", const ByteBuffer& payload = {0xAA},
                            int rtuId = kRtu) {
        return Append(new CQVRCommand, phone, payload, rtuId);
    }

    CQVRCommand* Append(CQVRCommand* c, const Text& phone, const ByteBuffer& payload,
                        int rtuId = kRtu) {
        c->m_nRTUID = rtuId;
        c->m_strProtocol = SendTestProtocol::kName;
        c->m_strPhoneNo = phone;
        c->m_strDesc = "XYZ";
        c->m_tmDue = clock.Now();
        c->m_Payload.Add(payload.data(), static_cast<int>(payload.size()));
        channel.m_arrCommand.Add(c);
        return c;
    }

    StoreReset reset;
    InstalledFakeClock clock;
    EventLog journal;
    LogCapture log;
    ScriptedRelay relay;
    FailedCommandRecorder failed;
    CGPRS_SERIALAcq channel;
    MemoryPort* port = nullptr;
    std::unique_ptr<LockJournal> lockJournal;  // goes before the channel it observes
};
