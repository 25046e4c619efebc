/*
 * Keeps a process-wide map from protocol name to factory and supplies the do-nothing defaults of
 * CProtocol. Registration, removal and lookup take the same mutex, while CreateNew calls the
 * factory it found only after that lock is released. The defaults return 0 or empty text and clear
 * the output arrays they are given, so a derived protocol overrides just what it supports.
 */
#include "Protocol.h"

#include <map>
#include <mutex>

namespace {

struct ProtocolRegistry {
    std::mutex mutex;
    std::map<Text, ProtocolFactory> factories;
};

ProtocolRegistry& Registry() {
    // Allocated once and never deleted, so code that unregisters while the process exits still
    // finds a live mutex and map.
    static ProtocolRegistry* registry = new ProtocolRegistry;
    return *registry;
}

ProtocolFactory FactoryOf(const Text& name) {
    ProtocolRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.factories.find(name);
    // The pointer is copied out under the lock, so erasing or replacing the entry later does not
    // change what the caller holds.
    return it == r.factories.end() ? nullptr : it->second;
}

}  // namespace

CProtocol::~CProtocol() = default;

ProtocolChannelState::~ProtocolChannelState() = default;

Text CProtocol::PrepareCommand(CExByteArray* payload, int /*param*/) {
    if (payload != nullptr) {
        payload->RemoveAll();
    }
    return Text();
}

int CProtocol::GetProtocolType() const {
    return 0;
}

Text CProtocol::DescribeCommand(CExByteArray* /*payload*/) {
    return Text();
}

int CProtocol::GetMaxFrameSize() const {
    return 0;
}

// The base protocol takes nothing: both outputs are left empty.
int CProtocol::ExtractFrame(CExByteArray* /*input*/, CExByteArray* foreign, CExByteArray* frame) {
    if (foreign != nullptr) {
        foreign->RemoveAll();
    }
    if (frame != nullptr) {
        frame->RemoveAll();
    }
    return 0;
}

int CProtocol::Reserved() {
    return 0;
}

int CProtocol::ProcessFrame(CExByteArray* /*frame*/, CQVRAcqThread* /*channel*/) {
    return 0;
}

CProtocol* CProtocol::CreateNew(const Text& name, CRTUDef* def) {
    // The factory runs outside the lock: it may itself look at the registry.
    ProtocolFactory factory = FactoryOf(name);
    if (factory == nullptr) {
        return nullptr;
    }
    // A factory that throws looks to the caller like an unknown name: both give null.
    try {
        return factory(def);
    } catch (...) {
        return nullptr;
    }
}

void RegisterProtocol(const Text& name, ProtocolFactory factory) {
    ProtocolRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A null factory removes the name instead of being stored, so IsProtocolRegistered then gives
    // false.
    if (factory == nullptr) {
        r.factories.erase(name);
    } else {
        r.factories[name] = factory;
    }
}

void UnregisterProtocol(const Text& name) {
    ProtocolRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories.erase(name);
}

bool IsProtocolRegistered(const Text& name) {
    return FactoryOf(name) != nullptr;
}

void ClearProtocolRegistry() {
    ProtocolRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories.clear();
}
