// The host store's lookups by key (a channel's name by type and port, an RTU by address) and
// the answers each thread keeps between changes, against a plain walk of the records, over
// random histories of every kind of change.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "tests/support/StoreReset.h"

namespace {

// What the store holds, looked up by walking every record in key order.
struct WalkedRecords {
    std::map<Text, CCommChannel> channels;
    std::map<int, CRTUDef> rtus;
    std::map<Text, StringList> protocols;
    std::set<int> states;  // the RTUs that have a state

    Text ChannelNameOf(int port, const Text& type) const {
        for (const auto& entry : channels) {
            if (entry.second.m_nPort == port && entry.second.m_strType == type) {
                return entry.first;
            }
        }
        return Text();
    }
    const CRTUDef* RtuByAddress(int address) const {
        if (address == 0) {
            return nullptr;
        }
        for (const auto& entry : rtus) {
            if (entry.second.m_nAddress == address) {
                return &entry.second;
            }
        }
        return nullptr;
    }
};

const Text kNames[] = {"a", "b", "c", "north", "south", "z"};
const Text kTypes[] = {"GPRS_SERIAL", "TCP"};
constexpr int kPorts = 3;      // 1..3; 4 is never used
constexpr int kRtuIds = 8;     // 1..8
constexpr int kAddresses = 4;  // 0..3; 4 is never used

// One key of each lookup. A thread keeps its last answer of each kind until the next change,
// so the same keys are asked before a change and again first after it, as a channel's thread
// asks its own at every step.
struct Keys {
    Text name;
    Text type;
    int port = 0;
    int address = 0;
    int id = 0;
};

void Ask(const Keys& k, const WalkedRecords* walked, int step) {
    const HostStore& store = HostStore::Instance();
    const Text name = store.ChannelNameOf(k.port, k.type);
    std::unique_ptr<CCommChannel> channel(store.CopyChannel(k.name));
    StringList protocols;
    store.ProtocolsOf(k.name, protocols);
    std::unique_ptr<CRTUDef> byAddress(store.CopyRTUByAddress(k.address));
    std::unique_ptr<CRTUDef> byId(store.CopyRTU(k.id));
    const bool state = store.StateOf(k.id) != nullptr;
    if (!walked) {
        return;  // only kept
    }
    ASSERT_EQ(name, walked->ChannelNameOf(k.port, k.type)) << "step " << step;
    const auto c = walked->channels.find(k.name);
    ASSERT_EQ(channel != nullptr, c != walked->channels.end()) << "step " << step;
    if (channel) {
        ASSERT_EQ(channel->m_nPort, c->second.m_nPort) << "step " << step;
        ASSERT_EQ(channel->m_strType, c->second.m_strType) << "step " << step;
    }
    const auto p = walked->protocols.find(k.name);
    ASSERT_EQ(protocols, p == walked->protocols.end() ? StringList() : p->second)
        << "step " << step;
    const CRTUDef* expected = walked->RtuByAddress(k.address);
    ASSERT_EQ(byAddress != nullptr, expected != nullptr) << "step " << step;
    if (byAddress) {
        ASSERT_EQ(byAddress->m_strCallSet, expected->m_strCallSet) << "step " << step;
    }
    const auto r = walked->rtus.find(k.id);
    ASSERT_EQ(byId != nullptr, r != walked->rtus.end()) << "step " << step;
    if (byId) {
        ASSERT_EQ(byId->m_strCallSet, r->second.m_strCallSet) << "step " << step;
    }
    ASSERT_EQ(state, walked->states.count(k.id) == 1) << "step " << step;
}

void ExpectSameAnswers(const WalkedRecords& walked, int step) {
    const HostStore& store = HostStore::Instance();
    for (const Text& type : kTypes) {
        for (int port = 1; port <= kPorts + 1; ++port) {
            ASSERT_EQ(store.ChannelNameOf(port, type), walked.ChannelNameOf(port, type))
                << "step " << step << ", " << type << " port " << port;
        }
    }
    for (const Text& name : kNames) {
        std::unique_ptr<CCommChannel> copy(store.CopyChannel(name));
        const auto it = walked.channels.find(name);
        ASSERT_EQ(copy != nullptr, it != walked.channels.end()) << "step " << step << ", " << name;
        if (copy) {
            ASSERT_EQ(copy->m_nPort, it->second.m_nPort) << "step " << step;
            ASSERT_EQ(copy->m_strType, it->second.m_strType) << "step " << step;
        }
    }
    for (int address = 0; address <= kAddresses; ++address) {
        std::unique_ptr<CRTUDef> found(store.CopyRTUByAddress(address));
        const CRTUDef* expected = walked.RtuByAddress(address);
        ASSERT_EQ(found != nullptr, expected != nullptr) << "step " << step << ", " << address;
        if (found) {
            ASSERT_EQ(found->m_nRTUID, expected->m_nRTUID) << "step " << step;
            ASSERT_EQ(found->m_strCallSet, expected->m_strCallSet) << "step " << step;
        }
    }
    for (int id = 1; id <= kRtuIds; ++id) {
        std::unique_ptr<CRTUDef> copy(store.CopyRTU(id));
        const auto it = walked.rtus.find(id);
        ASSERT_EQ(copy != nullptr, it != walked.rtus.end()) << "step " << step << ", " << id;
        if (copy) {
            ASSERT_EQ(copy->m_strCallSet, it->second.m_strCallSet) << "step " << step;
        }
        ASSERT_EQ(store.StateOf(id) != nullptr, walked.states.count(id) == 1)
            << "step " << step << ", state of " << id;
    }
    for (const Text& name : kNames) {
        StringList list;
        const auto it = walked.protocols.find(name);
        const StringList expected = it == walked.protocols.end() ? StringList() : it->second;
        ASSERT_EQ(store.ProtocolsOf(name, list), static_cast<int>(expected.size()))
            << "step " << step << ", protocols of " << name;
        ASSERT_EQ(list, expected) << "step " << step << ", protocols of " << name;
    }
}

// How often a history met the cases an index can get wrong, so that a history that never
// met them does not pass for a test of them.
struct Met {
    int sharedChannelKey = 0;  // two channels of one type on one port
    int sharedAddress = 0;     // two RTUs with one address
    int movedChannel = 0;      // a channel put again with another type or port
    int movedRtu = 0;          // an RTU put again with another address
    int clears = 0;
};

void CountWhatWasMet(const WalkedRecords& walked, Met& met) {
    std::map<std::pair<Text, int>, int> keys;
    for (const auto& entry : walked.channels) {
        if (++keys[{entry.second.m_strType, entry.second.m_nPort}] == 2) {
            ++met.sharedChannelKey;
        }
    }
    std::map<int, int> addresses;
    for (const auto& entry : walked.rtus) {
        if (entry.second.m_nAddress != 0 && ++addresses[entry.second.m_nAddress] == 2) {
            ++met.sharedAddress;
        }
    }
}

class HostStoreIndexes : public testing::TestWithParam<unsigned> {};

TEST_P(HostStoreIndexes, AnswerAsAWalkOfTheRecordsAfterEveryChange) {
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    WalkedRecords walked;
    Met met;
    std::mt19937 random(GetParam());
    const auto pick = [&random](int n) {
        return std::uniform_int_distribution<int>(0, n - 1)(random);
    };
    for (int step = 0; step < 4000; ++step) {
        const Keys keys{kNames[pick(6)], kTypes[pick(2)], 1 + pick(kPorts), pick(kAddresses),
                        1 + pick(kRtuIds)};
        Ask(keys, nullptr, step);
        const int what = pick(100);
        if (what < 30) {
            CCommChannel c;
            c.m_strName = kNames[pick(6)];
            c.m_strType = kTypes[pick(2)];
            c.m_nPort = 1 + pick(kPorts);
            const auto old = walked.channels.find(c.m_strName);
            if (old != walked.channels.end() &&
                (old->second.m_nPort != c.m_nPort || old->second.m_strType != c.m_strType)) {
                ++met.movedChannel;
            }
            store.PutChannel(c);
            walked.channels[c.m_strName] = c;
        } else if (what < 45) {
            const Text& name = kNames[pick(6)];
            store.RemoveChannel(name);
            walked.channels.erase(name);
        } else if (what < 75) {
            CRTUDef d;
            d.m_nRTUID = 1 + pick(kRtuIds);
            d.m_nAddress = pick(kAddresses);
            d.m_strCallSet = "GPRS_SERIAL(COM" + std::to_string(step) + ")";
            const auto old = walked.rtus.find(d.m_nRTUID);
            if (old != walked.rtus.end() && old->second.m_nAddress != d.m_nAddress) {
                ++met.movedRtu;
            }
            store.PutRTU(d);
            walked.rtus[d.m_nRTUID] = d;
            walked.states.insert(d.m_nRTUID);
        } else if (what < 85) {
            const int id = 1 + pick(kRtuIds);
            store.RemoveRTU(id);
            walked.rtus.erase(id);
            walked.states.erase(id);
        } else if (what < 91) {
            const int id = 1 + pick(kRtuIds);
            store.RemoveRTUDefinition(id);
            walked.rtus.erase(id);
        } else if (what < 95) {
            const int id = 1 + pick(kRtuIds);
            store.RemoveRTUState(id);  // leaves the definition
            walked.states.erase(id);
        } else if (what < 99) {
            const Text& name = kNames[pick(6)];
            StringList list;
            for (int n = pick(3); n > 0; --n) {
                list.push_back("P" + std::to_string(step % 7 + n));
            }
            store.SetChannelProtocols(name, list);
            walked.protocols[name] = list;
        } else {
            store.Clear();
            walked = WalkedRecords{};
            ++met.clears;
        }
        Ask(keys, &walked, step);
        ExpectSameAnswers(walked, step);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        CountWhatWasMet(walked, met);
    }
    EXPECT_GT(met.sharedChannelKey, 100);
    EXPECT_GT(met.sharedAddress, 100);
    EXPECT_GT(met.movedChannel, 100);
    EXPECT_GT(met.movedRtu, 100);
    EXPECT_GT(met.clears, 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostStoreIndexes, testing::Values(1u, 2u, 3u, 20261225u));

// A thread's kept answers do not outlive a change made on another thread.
TEST(HostStoreAnswers, AChangeOnOneThreadIsSeenByTheNextLookupOfEveryOther) {
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    CCommChannel c;
    c.m_strName = "north";
    c.m_strType = "GPRS_SERIAL";
    c.m_nPort = 1;
    store.PutChannel(c);
    store.SetChannelProtocols("north", {"LINK"});
    CRTUDef d;
    d.m_nRTUID = 7;
    d.m_nAddress = 0x0107;
    d.m_strCallSet = "GPRS_SERIAL(COM1)";
    store.PutRTU(d);

    struct Seen {
        Text name;
        int port = 0;
        StringList protocols;
        Text callSet;
        bool state = false;
    };
    const auto look = [&store] {
        Seen seen;
        std::thread([&] {
            // Twice, so that the second answer may come from what the first kept.
            for (int i = 0; i < 2; ++i) {
                seen.name = store.ChannelNameOf(1, "GPRS_SERIAL");
                std::unique_ptr<CCommChannel> channel(store.CopyChannel("north"));
                seen.port = channel ? channel->m_nPort : 0;
                store.ProtocolsOf("north", seen.protocols);
                std::unique_ptr<CRTUDef> rtu(store.CopyRTUByAddress(0x0107));
                seen.callSet = rtu ? rtu->m_strCallSet : Text();
                seen.state = store.StateOf(7) != nullptr;
            }
        }).join();
        return seen;
    };
    // One thread that keeps looking, as a channel's does.
    Seen before;
    Seen after;
    std::thread channel([&] {
        for (int i = 0; i < 2; ++i) {
            (i == 0 ? before : after).name = store.ChannelNameOf(1, "GPRS_SERIAL");
            std::unique_ptr<CCommChannel> record(store.CopyChannel("north"));
            (i == 0 ? before : after).port = record ? record->m_nPort : 0;
            store.ProtocolsOf("north", (i == 0 ? before : after).protocols);
            std::unique_ptr<CRTUDef> rtu(store.CopyRTUByAddress(0x0107));
            (i == 0 ? before : after).callSet = rtu ? rtu->m_strCallSet : Text();
            (i == 0 ? before : after).state = store.StateOf(7) != nullptr;
            if (i == 0) {
                std::thread([&] {
                    c.m_nPort = 2;
                    store.PutChannel(c);
                    store.SetChannelProtocols("north", {"LINK", "TCP"});
                    d.m_strCallSet = "GPRS_SERIAL(COM2)";
                    store.PutRTU(d);
                    store.RemoveRTUState(7);
                }).join();
            }
        }
    });
    channel.join();
    EXPECT_EQ(before.name, "north");
    EXPECT_EQ(before.port, 1);
    EXPECT_EQ(before.protocols, (StringList{"LINK"}));
    EXPECT_EQ(before.callSet, "GPRS_SERIAL(COM1)");
    EXPECT_TRUE(before.state);
    EXPECT_EQ(after.name, "") << "the channel left port 1";
    EXPECT_EQ(after.port, 2);
    EXPECT_EQ(after.protocols, (StringList{"LINK", "TCP"}));
    EXPECT_EQ(after.callSet, "GPRS_SERIAL(COM2)");
    EXPECT_FALSE(after.state);
    const Seen fresh = look();
    EXPECT_EQ(fresh.name, "");
    EXPECT_EQ(fresh.port, 2);
    EXPECT_EQ(fresh.callSet, "GPRS_SERIAL(COM2)");
}

}  // namespace
