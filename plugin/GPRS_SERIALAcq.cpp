#include "plugin/GPRS_SERIALAcq.h"

#include <new>

// Schema number 1 of a versionable class.
constexpr std::uint32_t kChannelSchema = kVersionableSchema | 1u;

const RuntimeClass CGPRS_SERIALAcq::classCGPRS_SERIALAcq = {
    "CGPRS_SERIALAcq",
    static_cast<int>(sizeof(CGPRS_SERIALAcq)),
    kChannelSchema,
    &CGPRS_SERIALAcq::CreateObject,
    &CGPRS_SERIALAcq::_GetBaseClass,
};

// Dynamic creation gives the same timings as the factory and dial mode off, so that no member
// is left without a value; m_tmLastTest stays the zero date-time, so the first TestGetData
// call injects at once.
CGPRS_SERIALAcq::CGPRS_SERIALAcq() : CQVRAcqThread() {
    m_tmLastTest = DateTime();
    m_hComm = -1;
}

CGPRS_SERIALAcq::CGPRS_SERIALAcq(HostWindow* window) : CQVRAcqThread(window) {
    m_tmLastTest = DateTime();
    m_hComm = -1;
    m_bDialMode = 0;
    m_nSleepSecs = 15;
    m_nActiveSecs = 5;
    m_nCmdSecs = 3;
    m_nDialConnectSecs = 22;
    m_nLinkHoldSecs = 40;
    m_tmLastTest = DateTime::Now();
}

CGPRS_SERIALAcq::~CGPRS_SERIALAcq() {
    m_RecvBuf.RemoveAll();
    CloseComm();
}

CQVRAcqThread* CGPRS_SERIALAcq::CreateNew(HostWindow* window) {
    try {
        return new (std::nothrow) CGPRS_SERIALAcq(window);
    } catch (...) {
        return nullptr;
    }
}

ObjectBase* CGPRS_SERIALAcq::CreateObject() {
    try {
        return new (std::nothrow) CGPRS_SERIALAcq();
    } catch (...) {
        return nullptr;
    }
}

const RuntimeClass* CGPRS_SERIALAcq::GetRuntimeClass() const {
    return &classCGPRS_SERIALAcq;
}

const RuntimeClass* CGPRS_SERIALAcq::_GetBaseClass() {
    return &CQVRAcqThread::classCQVRAcqThread;
}
