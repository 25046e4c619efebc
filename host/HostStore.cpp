#include "HostStore.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

struct HostStore::Impl {
    mutable std::mutex mutex;
    std::map<Text, CCommChannel> channels;
    std::map<Text, StringList> protocols;
    std::map<int, CRTUDef> rtus;
    std::map<int, CRTUState*> states;
    // Every state ever made; none is freed, so pointers handed out stay valid.
    std::vector<std::unique_ptr<CRTUState>> allStates;
};

HostStore& HostStore::Instance() {
    // Never destroyed: channel threads may still reach RTU states while the process exits.
    static HostStore* store = new HostStore;
    return *store;
}

HostStore::HostStore() : m_impl(new Impl) {}

HostStore::~HostStore() {
    delete m_impl;
}

void HostStore::Clear() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->channels.clear();
    m_impl->protocols.clear();
    m_impl->rtus.clear();
    m_impl->states.clear();
}

void HostStore::PutChannel(const CCommChannel& record) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->channels[record.m_strName] = record;
}

void HostStore::RemoveChannel(const Text& name) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->channels.erase(name);
}

void HostStore::SetChannelProtocols(const Text& channelName, const StringList& protocols) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->protocols[channelName] = protocols;
}

void HostStore::PutRTU(const CRTUDef& def) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->rtus[def.m_nRTUID] = def;
    if (m_impl->states.count(def.m_nRTUID) == 0) {
        m_impl->allStates.push_back(std::make_unique<CRTUState>());
        m_impl->states[def.m_nRTUID] = m_impl->allStates.back().get();
    }
}

void HostStore::RemoveRTU(int rtuId) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->rtus.erase(rtuId);
    m_impl->states.erase(rtuId);
}

void HostStore::RemoveRTUDefinition(int rtuId) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->rtus.erase(rtuId);
}

void HostStore::RemoveRTUState(int rtuId) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->states.erase(rtuId);
}

Text HostStore::ChannelNameOf(int port, const Text& type) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (const auto& entry : m_impl->channels) {
        if (entry.second.m_nPort == port && entry.second.m_strType == type) {
            return entry.first;
        }
    }
    return Text();
}

CCommChannel* HostStore::CopyChannel(const Text& name) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->channels.find(name);
    if (it == m_impl->channels.end()) {
        return nullptr;
    }
    try {
        return new CCommChannel(it->second);
    } catch (...) {
        return nullptr;
    }
}

int HostStore::ProtocolsOf(const Text& channelName, StringList& out) const {
    out.clear();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->protocols.find(channelName);
    if (it != m_impl->protocols.end()) {
        out = it->second;
    }
    return static_cast<int>(out.size());
}

CRTUDef* HostStore::CopyRTU(int rtuId) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->rtus.find(rtuId);
    if (it == m_impl->rtus.end()) {
        return nullptr;
    }
    try {
        return new CRTUDef(it->second);
    } catch (...) {
        return nullptr;
    }
}

// An address of 0 means "no address", so it finds no RTU.
CRTUDef* HostStore::CopyRTUByAddress(int address) const {
    if (address == 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (const auto& entry : m_impl->rtus) {
        if (entry.second.m_nAddress == address) {
            try {
                return new CRTUDef(entry.second);
            } catch (...) {
                return nullptr;
            }
        }
    }
    return nullptr;
}

CRTUState* HostStore::StateOf(int rtuId) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->states.find(rtuId);
    return it == m_impl->states.end() ? nullptr : it->second;
}
