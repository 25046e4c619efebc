#include "HostStore.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

// The maps hold the records; the two indexes beside them answer the lookups a channel makes
// at every step and for every frame (a channel's name by type and port, an RTU by address)
// without a walk of every record. Each index entry keeps its records in the order of their
// map, so that the first one it names is the one a walk of the map would have found first.
namespace {
// Takes one record out of an index entry; an entry left without records goes.
template <typename Index, typename Key, typename Value>
void Unindex(Index& index, const Key& key, const Value& value) {
    const auto it = index.find(key);
    if (it == index.end()) {
        return;
    }
    it->second.erase(value);
    if (it->second.empty()) {
        index.erase(it);
    }
}
}  // namespace

struct HostStore::Impl {
    // Shared by the lookups (every channel's thread makes them at every step and for every
    // frame, so they must not queue behind one another); held alone by the changes.
    mutable std::shared_mutex mutex;
    std::map<Text, CCommChannel> channels;
    std::map<Text, StringList> protocols;
    std::map<int, CRTUDef> rtus;
    std::map<int, CRTUState*> states;
    // Every state ever made; none is freed, so pointers handed out stay valid.
    std::vector<std::unique_ptr<CRTUState>> allStates;
    // Channel names by (type, port), RTU ids by address; changed only with the maps.
    std::map<std::pair<Text, int>, std::set<Text>> channelsByTypePort;
    std::map<int, std::set<int>> rtusByAddress;

    void IndexChannel(const CCommChannel& record);
    void UnindexChannel(const CCommChannel& record);
    void IndexRtu(const CRTUDef& def);
    void UnindexRtu(const CRTUDef& def);
    void EraseChannel(const Text& name);
    void EraseRtu(int rtuId);
};

void HostStore::Impl::IndexChannel(const CCommChannel& record) {
    channelsByTypePort[{record.m_strType, record.m_nPort}].insert(record.m_strName);
}

void HostStore::Impl::UnindexChannel(const CCommChannel& record) {
    Unindex(channelsByTypePort, std::make_pair(record.m_strType, record.m_nPort), record.m_strName);
}

void HostStore::Impl::IndexRtu(const CRTUDef& def) {
    rtusByAddress[def.m_nAddress].insert(def.m_nRTUID);
}

void HostStore::Impl::UnindexRtu(const CRTUDef& def) {
    Unindex(rtusByAddress, def.m_nAddress, def.m_nRTUID);
}

void HostStore::Impl::EraseChannel(const Text& name) {
    const auto it = channels.find(name);
    if (it != channels.end()) {
        UnindexChannel(it->second);
        channels.erase(it);
    }
}

void HostStore::Impl::EraseRtu(int rtuId) {
    const auto it = rtus.find(rtuId);
    if (it != rtus.end()) {
        UnindexRtu(it->second);
        rtus.erase(it);
    }
}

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
    std::lock_guard<std::shared_mutex> lock(m_impl->mutex);
    m_impl->channels.clear();
    m_impl->protocols.clear();
    m_impl->rtus.clear();
    m_impl->states.clear();
    m_impl->channelsByTypePort.clear();
    m_impl->rtusByAddress.clear();
}

void HostStore::PutChannel(const CCommChannel& record) {
    std::lock_guard<std::shared_mutex> lock(m_impl->mutex);
    // The record is stored under its name, whatever name the old one had.
    CCommChannel stored = record;
    m_impl->EraseChannel(record.m_strName);
    m_impl->IndexChannel(stored);
    m_impl->channels.emplace(stored.m_strName, std::move(stored));
}

void HostStore::RemoveChannel(const Text& name) {
    std::lock_guard<std::shared_mutex> lock(m_impl->mutex);
    m_impl->EraseChannel(name);
}

void HostStore::SetChannelProtocols(const Text& channelName, const StringList& protocols) {
    std::lock_guard<std::shared_mutex> lock(m_impl->mutex);
    m_impl->protocols[channelName] = protocols;
}

void HostStore::PutRTU(const CRTUDef& def) {
    std::lock_guard<std::shared_mutex> lock(m_impl->mutex);
    CRTUDef stored = def;
    m_impl->EraseRtu(def.m_nRTUID);
    m_impl->IndexRtu(stored);
    m_impl->rtus.emplace(stored.m_nRTUID, std::move(stored));
    if (m_impl->states.count(def.m_nRTUID) == 0) {
        m_impl->allStates.push_back(std::make_unique<CRTUState>());
        m_impl->states[def.m_nRTUID] = m_impl->allStates.back().get();
    }
}

void HostStore::RemoveRTU(int rtuId) {
    std::lock_guard<std::shared_mutex> lock(m_impl->mutex);
    m_impl->EraseRtu(rtuId);
    m_impl->states.erase(rtuId);
}

void HostStore::RemoveRTUDefinition(int rtuId) {
    std::lock_guard<std::shared_mutex> lock(m_impl->mutex);
    m_impl->EraseRtu(rtuId);
}

void HostStore::RemoveRTUState(int rtuId) {
    std::lock_guard<std::shared_mutex> lock(m_impl->mutex);
    m_impl->states.erase(rtuId);
}

Text HostStore::ChannelNameOf(int port, const Text& type) const {
    std::shared_lock<std::shared_mutex> lock(m_impl->mutex);
    const auto it = m_impl->channelsByTypePort.find({type, port});
    return it == m_impl->channelsByTypePort.end() ? Text() : *it->second.begin();
}

CCommChannel* HostStore::CopyChannel(const Text& name) const {
    std::shared_lock<std::shared_mutex> lock(m_impl->mutex);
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
    std::shared_lock<std::shared_mutex> lock(m_impl->mutex);
    auto it = m_impl->protocols.find(channelName);
    if (it != m_impl->protocols.end()) {
        out = it->second;
    }
    return static_cast<int>(out.size());
}

CRTUDef* HostStore::CopyRTU(int rtuId) const {
    std::shared_lock<std::shared_mutex> lock(m_impl->mutex);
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
    std::shared_lock<std::shared_mutex> lock(m_impl->mutex);
    const auto it = m_impl->rtusByAddress.find(address);
    if (it == m_impl->rtusByAddress.end()) {
        return nullptr;
    }
    try {
        return new CRTUDef(m_impl->rtus.at(*it->second.begin()));
    } catch (...) {
        return nullptr;
    }
}

CRTUState* HostStore::StateOf(int rtuId) const {
    std::shared_lock<std::shared_mutex> lock(m_impl->mutex);
    auto it = m_impl->states.find(rtuId);
    return it == m_impl->states.end() ? nullptr : it->second;
}
