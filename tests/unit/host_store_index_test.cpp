// The host store's lookups by key (a channel's name by type and port, an RTU by address)
// against a plain walk of the records, over random histories of every kind of change.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "tests/support/StoreReset.h"

namespace {

// What the store holds, looked up by walking every record in key order.
struct WalkedRecords {
    // Ordered by name, and that order settles ties in ChannelNameOf.
    std::map<Text, CCommChannel> channels;
    std::map<int, CRTUDef> rtus;

    // With several channels of one type on one port, the first name in order wins: if "a" and "c"
    // are both TCP on port 2 the answer is "a", and "c" once "a" is removed or moved. An index has
    // to keep the same rule.
    Text ChannelNameOf(int port, const Text& type) const {
        for (const auto& entry : channels) {
            if (entry.second.m_nPort == port && entry.second.m_strType == type) {
                return entry.first;
            }
        }
        // An empty name stands for no such channel.
        return Text();
    }
    // Address 0 is never found, even when records carry it. Among RTUs sharing another address the
    // lowest id wins. The pointer leads into the map, so it holds only until that record is
    // removed.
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

// Six names over two types and three ports give only six type and port pairs, so channels often
// collide.
const Text kNames[] = {"a", "b", "c", "north", "south", "z"};
const Text kTypes[] = {"GPRS_SERIAL", "TCP"};
constexpr int kPorts = 3;      // 1..3; 4 is never used
constexpr int kRtuIds = 8;     // 1..8
constexpr int kAddresses = 4;  // 0..3; 4 is never used

// A failed ASSERT leaves only this function, so the caller has to check for a fatal failure
// itself.
void ExpectSameAnswers(const WalkedRecords& walked, int step) {
    const HostStore& store = HostStore::Instance();
    for (const Text& type : kTypes) {
        // Runs one past kPorts, so port 4 checks a lookup that must find nothing.
        for (int port = 1; port <= kPorts + 1; ++port) {
            ASSERT_EQ(store.ChannelNameOf(port, type), walked.ChannelNameOf(port, type))
                << "step " << step << ", " << type << " port " << port;
        }
    }
    for (const Text& name : kNames) {
        // The store hands out a copy that the caller must delete.
        std::unique_ptr<CCommChannel> copy(store.CopyChannel(name));
        const auto it = walked.channels.find(name);
        ASSERT_EQ(copy != nullptr, it != walked.channels.end()) << "step " << step << ", " << name;
        if (copy) {
            ASSERT_EQ(copy->m_nPort, it->second.m_nPort) << "step " << step;
            ASSERT_EQ(copy->m_strType, it->second.m_strType) << "step " << step;
        }
    }
    // Both ends must find nothing: 0 is never looked up, and 4 is never given to an RTU.
    for (int address = 0; address <= kAddresses; ++address) {
        std::unique_ptr<CRTUDef> found(store.CopyRTUByAddress(address));
        const CRTUDef* expected = walked.RtuByAddress(address);
        ASSERT_EQ(found != nullptr, expected != nullptr) << "step " << step << ", " << address;
        if (found) {
            ASSERT_EQ(found->m_nRTUID, expected->m_nRTUID) << "step " << step;
            // The call set carries the step that wrote it, so a stale record shows even if id and
            // address are unchanged.
            ASSERT_EQ(found->m_strCallSet, expected->m_strCallSet) << "step " << step;
        }
    }
    for (int id = 1; id <= kRtuIds; ++id) {
        std::unique_ptr<CRTUDef> copy(store.CopyRTU(id));
        ASSERT_EQ(copy != nullptr, walked.rtus.count(id) == 1) << "step " << step << ", " << id;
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
        // Counts a key as it reaches two, so three channels on one key still add one. The count is
        // taken after each step, so a collision that lasts ten steps adds ten.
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
    // The store is a single instance and the walked records start empty, so the two can agree at
    // step 0 only if the store is empty too.
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    WalkedRecords walked;
    Met met;
    // A fixed seed makes a failing history repeatable with the same standard library; the
    // distribution's results may differ in another.
    std::mt19937 random(GetParam());
    const auto pick = [&random](int n) {
        return std::uniform_int_distribution<int>(0, n - 1)(random);
    };
    for (int step = 0; step < 4000; ++step) {
        // Out of 100: 30 put a channel, 15 remove one, 30 put an RTU, 10 and 8 remove one in two
        // ways, 6 remove only its state, and 1 clears everything.
        const int what = pick(100);
        if (what < 30) {
            CCommChannel c;
            c.m_strName = kNames[pick(6)];
            c.m_strType = kTypes[pick(2)];
            c.m_nPort = 1 + pick(kPorts);
            const auto old = walked.channels.find(c.m_strName);
            // Compared before the put, while the walked map still holds the old record.
            if (old != walked.channels.end() &&
                (old->second.m_nPort != c.m_nPort || old->second.m_strType != c.m_strType)) {
                ++met.movedChannel;
            }
            store.PutChannel(c);
            walked.channels[c.m_strName] = c;
        } else if (what < 45) {
            const Text& name = kNames[pick(6)];
            // The name may not be present; then neither side changes.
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
        } else if (what < 85) {
            const int id = 1 + pick(kRtuIds);
            store.RemoveRTU(id);
            walked.rtus.erase(id);
        } else if (what < 93) {
            const int id = 1 + pick(kRtuIds);
            store.RemoveRTUDefinition(id);
            walked.rtus.erase(id);
        } else if (what < 99) {
            store.RemoveRTUState(1 + pick(kRtuIds));  // leaves the definition
        } else {
            store.Clear();
            walked = WalkedRecords{};
            ++met.clears;
        }
        ExpectSameAnswers(walked, step);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        CountWhatWasMet(walked, met);
    }
    // These fail a run that met too few of the hard cases, even if all its answers agreed. With
    // 4000 steps at one in a hundred, about 40 clears are expected.
    EXPECT_GT(met.sharedChannelKey, 100);
    EXPECT_GT(met.sharedAddress, 100);
    EXPECT_GT(met.movedChannel, 100);
    EXPECT_GT(met.movedRtu, 100);
    EXPECT_GT(met.clears, 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostStoreIndexes, testing::Values(1u, 2u, 3u, 20261225u));

}  // namespace
