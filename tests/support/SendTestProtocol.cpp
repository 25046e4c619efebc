/*
 * Answers from a script and writes to a record, both static and shared by all objects until
 * Install resets them. To notice a definition freed too early, the constructor notes its address,
 * Release raises a flag when that address is freed, and the destructor checks the flag before it
 * reads the definition.
 */
#include "tests/support/SendTestProtocol.h"

#include <cstdlib>

#include "host/RtuRecords.h"

std::atomic<const void*> SendTestProtocol::s_watched{nullptr};
std::atomic<bool> SendTestProtocol::s_watchedFreed{false};

namespace {

CProtocol* CreateSendTestProtocol(CRTUDef* def) {
    return new SendTestProtocol(def);
}

}  // namespace

void SendTestProtocol::Install() {
    Script() = SendProtocolScript{};
    Record() = SendProtocolRecord{};
    s_watched.store(nullptr);
    s_watchedFreed.store(false);
    RegisterProtocol(kName, &CreateSendTestProtocol);
}

SendProtocolScript& SendTestProtocol::Script() {
    static SendProtocolScript script;
    return script;
}

SendProtocolRecord& SendTestProtocol::Record() {
    static SendProtocolRecord record;
    return record;
}

void* SendTestProtocol::Allocate(std::size_t size) {
    // malloc may return null for size 0, which would look like exhausted memory.
    return std::malloc(size == 0 ? 1 : size);
}

void SendTestProtocol::Release(void* p) {
    // Only addresses are compared, and before the free. The null test matters because s_watched is
    // null while nothing is watched.
    if (p != nullptr && p == s_watched.load(std::memory_order_relaxed)) {
        s_watchedFreed.store(true, std::memory_order_relaxed);
    }
    std::free(p);
}

SendTestProtocol::SendTestProtocol(CRTUDef* def) : CProtocol(def) {
    // One address is watched at a time, that of the newest object.
    s_watched.store(def);
    s_watchedFreed.store(false);
    ++Record().created;
}

SendTestProtocol::~SendTestProtocol() {
    const bool gone =
        m_pRTUDef != nullptr && m_pRTUDef == s_watched.load() && s_watchedFreed.load();
    int address = -1;
    if (m_pRTUDef != nullptr && !gone) {
        address = m_pRTUDef->m_nAddress;
    }
    Record().addressAtDestruction.push_back(address);
    ++Record().destroyed;
}

Text SendTestProtocol::PrepareCommand(CExByteArray* payload, int param) {
    Record().preparedParams.push_back(param);
    // Runs before payload and text are read, so the hook can still change both for this call.
    if (Script().onPrepare) {
        Script().onPrepare();
    }
    payload->RemoveAll();
    const ByteBuffer& bytes = Script().preparedPayload;
    payload->Add(bytes.data(), static_cast<int>(bytes.size()));
    return Script().preparedText;
}

Text SendTestProtocol::DescribeCommand(CExByteArray* payload) {
    Record().described.emplace_back(payload->GetData(), payload->GetData() + payload->GetSize());
    return Script().description;
}
