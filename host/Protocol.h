// The host's protocol objects and the registry of protocol factories.
#pragma once

#include "ExByteArray.h"
#include "QvrBaseApi.h"
#include "Text.h"

class CQVRAcqThread;
class CRTUDef;

class QVRBASE_API CProtocol {
public:
    CProtocol() = default;
    explicit CProtocol(const CRTUDef* def) : m_pRTUDef(def) {}
    virtual ~CProtocol();

    // Fills payload (after emptying it) given the parameter; returns a description.
    virtual Text PrepareCommand(CExByteArray* payload, int param);
    virtual int GetProtocolType() const;
    // Returns the log text of a payload.
    virtual Text DescribeCommand(CExByteArray* payload);
    virtual int GetMaxFrameSize() const;
    // Looks at the head of input and leaves input as it is. Copies at most one head part of
    // it: a run of bytes it does not take into foreign, or one complete frame into frame;
    // both left empty when it can take nothing yet.
    virtual int ExtractFrame(CExByteArray* input, CExByteArray* foreign, CExByteArray* frame);
    virtual int Reserved();
    // Handles one frame for that channel; leaves the frame's length unchanged.
    virtual int ProcessFrame(CExByteArray* frame, CQVRAcqThread* channel);

    // A new protocol the caller deletes, or null when no factory has that name.
    static CProtocol* CreateNew(const Text& name, CRTUDef* def);

protected:
    // The definition it was created with, or null; not owned.
    const CRTUDef* m_pRTUDef = nullptr;
};

// What one of the host's protocols keeps for one channel from one step to the next (the
// counters of its frame extraction, say); see CQVRAcqThread::KeepProtocolState.
class QVRBASE_API ProtocolChannelState {
public:
    virtual ~ProtocolChannelState();
};

using ProtocolFactory = CProtocol* (*)(CRTUDef* def);

// The registry behind CProtocol::CreateNew. Registering a name again replaces its factory.
QVRBASE_API void RegisterProtocol(const Text& name, ProtocolFactory factory);
QVRBASE_API void UnregisterProtocol(const Text& name);
QVRBASE_API bool IsProtocolRegistered(const Text& name);
// Forgets every factory (tests start from an empty registry).
QVRBASE_API void ClearProtocolRegistry();
