// RTU records: the shared run-time state of each RTU and its definition.
#pragma once

#include "DateTime.h"
#include "QvrBaseApi.h"
#include "Text.h"

// Run-time state of one RTU, shared by RTU id. Owned by the host store, never deleted while
// the host runs; the plug-in reads and writes it without a lock.
class QVRBASE_API CRTUState {
public:
    bool m_bAwake = false;
    bool m_bDialing = false;
    DateTime m_tmDialStart;
    bool m_bBusy = false;
    DateTime m_tmLastContact;

    // The RTU's shared record, or null when the host has none for that id.
    static CRTUState* GetRTUState(int rtuId);
};

class QVRBASE_API CRTUDef {
public:
    CRTUDef() = default;
    CRTUDef(const CRTUDef&) = default;
    CRTUDef& operator=(const CRTUDef&) = default;
    virtual ~CRTUDef();

    // Fills the two outputs with what the call settings say for that channel identity.
    virtual void GetCallSet(const Text& identity, Text& first, Text& second) const;

    int m_nRTUID = 0;
    int m_nAddress = 0;  // frames carry its low 16 bits, low byte first; 0 = none
    Text m_strCallSet;
};

class QVRBASE_API CRTUDefRT {
public:
    // A new definition that the caller deletes, or null when the host knows no such RTU.
    static CRTUDef* GetRTUDefRT(int rtuId);
    // The same, found by the RTU's address (all 32 bits compared); null when none.
    static CRTUDef* FindByAddress(int address);
};
