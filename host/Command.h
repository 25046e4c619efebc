// One pending command of the host's list m_arrCommand.
#pragma once

#include "DateTime.h"
#include "ExByteArray.h"
#include "QvrBaseApi.h"
#include "Text.h"

// Kind whose payload the protocol builds (PrepareCommand).
constexpr int kCommandKindPrepared = 6;
// States the send passes write: sent (then passed over) and failed.
constexpr int kCommandStateFailed = 3;
constexpr int kCommandStateSent = 4;

class QVRBASE_API CQVRCommand {
public:
    CQVRCommand() = default;
    CQVRCommand(const CQVRCommand&) = default;
    CQVRCommand& operator=(const CQVRCommand&) = default;
    // Virtual: the plug-in destroys a command whose prepared payload comes back empty, and
    // the host's own command types learn of it in their destructor.
    virtual ~CQVRCommand();

    int m_nKind = 0;
    int m_bExclusive = 0;
    int m_nRTUID = 0;
    Text m_strProtocol;
    int m_nParam = 0;
    DateTime m_tmDue;
    DateTime m_tmLastSend;
    Text m_strPhoneNo;
    Text m_strDesc;
    CExByteArray m_Payload;
    int m_nState = 0;
    int m_nSendCount = 0;
};
