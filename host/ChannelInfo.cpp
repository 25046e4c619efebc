/*
 * Keeps the channel types in one mutex-guarded map from key to entry. Registration writes entries,
 * lookups copy them out, and making a channel runs the factory found in such a copy.
 */
#include "ChannelInfo.h"

#include <map>
#include <mutex>

namespace {

struct ChannelRegistry {
    std::mutex mutex;
    std::map<Text, CChannelInfo> entries;
    int registerCalls = 0;
};

ChannelRegistry& Registry() {
    // Allocated on first use and never deleted, so it stays usable during static initialisation
    // and teardown of other code.
    static ChannelRegistry* registry = new ChannelRegistry;
    return *registry;
}

}  // namespace

void CChannelInfo::Register(const Text& key, int flags, const Text& extra, const Text& desc,
                            HostProc factory) {
    CChannelInfo info;
    info.m_strKey = key;
    info.m_nFlags = flags;
    info.m_strExtra = extra;
    info.m_strDesc = desc;
    info.m_pfnFactory = factory;
    ChannelRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Replacing an entry still raises the count: after a reset, registering one key twice leaves
    // one entry and a count of 2.
    r.entries[key] = info;
    ++r.registerCalls;
}

void CChannelInfo::Unregister(const Text& key) {
    ChannelRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries.erase(key);
}

bool CChannelInfo::Find(const Text& key, CChannelInfo& out) {
    ChannelRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) {
        return false;
    }
    out = it->second;
    return true;
}

StringList CChannelInfo::Keys() {
    ChannelRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    StringList keys;
    for (const auto& entry : r.entries) {
        keys.push_back(entry.first);
    }
    return keys;
}

int CChannelInfo::RegisterCalls() {
    ChannelRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.registerCalls;
}

void CChannelInfo::Reset() {
    ChannelRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries.clear();
    r.registerCalls = 0;
}

CQVRAcqThread* CChannelInfo::CreateChannel(const Text& key, HostWindow* window) {
    CChannelInfo info;
    // Find has released the mutex by the time the factory runs, so a factory may use the registry
    // itself without deadlock.
    if (!Find(key, info) || info.m_pfnFactory == nullptr) {
        return nullptr;
    }
    // Registered as the generic procedure pointer; it is a channel factory.
    auto factory = reinterpret_cast<ChannelFactory>(info.m_pfnFactory);
    // A factory that throws gives the caller null, just like an unknown type; the exception goes
    // no further.
    try {
        return factory(window);
    } catch (...) {
        return nullptr;
    }
}
