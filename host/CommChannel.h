// The host's record of one configured communication channel.
#pragma once

#include "QvrBaseApi.h"
#include "Text.h"

class QVRBASE_API CCommChannel {
public:
    CCommChannel() = default;
    CCommChannel(const CCommChannel&) = default;
    CCommChannel& operator=(const CCommChannel&) = default;
    virtual ~CCommChannel();

    Text m_strName;          // key of GetAggArray
    Text m_strType;          // channel type key, "GPRS_SERIAL"
    int m_nPort = 0;         // COM port number
    int m_nCmdInterval = 1;  // minutes a command's due time moves per attempt
    Text m_strParam;         // parameter string
    Text m_strDialSet;       // dial settings

    // The name of the channel of that port and type; empty when there is none.
    // The third argument is reserved and passed as 0.
    static Text GetName(int port, const Text& type, int reserved);
};

class QVRBASE_API CCommChannelRT {
public:
    // A new record that the caller deletes, or null when no channel has that name.
    static CCommChannel* GetCommChannelRT(const Text& name);
};

// Fills list with the names of the protocols attached to the named channel, in the host's
// order; returns how many. The list is emptied first.
QVRBASE_API int GetAggArray(const Text& channelName, StringList& list);
