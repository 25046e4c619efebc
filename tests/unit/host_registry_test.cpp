/*
 * Checks the host's lookup tables: channel types and protocols that create objects through
 * registered functions, and the store of channel, protocol list and RTU records. These tables are
 * shared by the whole process, so the tests that use them start with a StoreReset and count on
 * finding nothing left by an earlier test. Lookups of channels and definitions hand out new copies
 * that the caller owns, while an RTU's state is one shared object reached by a plain pointer. The
 * last test reads the store while another thread changes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host/AcqThread.h"
#include "host/ChannelInfo.h"
#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "host/Protocol.h"
#include "host/RtuRecords.h"
#include "tests/support/StoreReset.h"

namespace {

// ---- Channel types ----

HostWindow* const kWindow = reinterpret_cast<HostWindow*>(0x1234);

// CreateChannel passes this new object on to its caller, so the tests hold the result in a
// unique_ptr.
CQVRAcqThread* MakeChannel(HostWindow* window) {
    return new CQVRAcqThread(window);
}
CQVRAcqThread* MakeNothing(HostWindow*) {
    return nullptr;
}

// Register takes factories as the general HostProc type. A function pointer may be converted like
// this, but it has to be converted back to ChannelFactory before the call, as calling it through
// another type is undefined.
HostProc AsProc(ChannelFactory f) {
    return reinterpret_cast<HostProc>(f);
}

TEST(ChannelInfoRegistry, FindsWhatWasRegisteredAndCreatesThroughItsFactory) {
    StoreReset reset;
    CChannelInfo::Register("GPRS_SERIAL", 1, "", "desc", AsProc(&MakeChannel));
    CChannelInfo info;
    ASSERT_TRUE(CChannelInfo::Find("GPRS_SERIAL", info));
    EXPECT_EQ(info.m_strKey, "GPRS_SERIAL");
    EXPECT_EQ(info.m_nFlags, 1);
    EXPECT_EQ(info.m_strDesc, "desc");
    std::unique_ptr<CQVRAcqThread> channel(CChannelInfo::CreateChannel("GPRS_SERIAL", kWindow));
    ASSERT_NE(channel, nullptr);
    // kWindow is a made-up address, so it may be compared here but not dereferenced.
    EXPECT_EQ(channel->Window(), kWindow);
    EXPECT_EQ(channel->m_hComm, -1);
}

TEST(ChannelInfoRegistry, RegisteringAgainReplacesAndCountsEachCall) {
    StoreReset reset;
    CChannelInfo::Register("A", 1, "", "first", AsProc(&MakeChannel));
    CChannelInfo::Register("A", 2, "", "second", AsProc(&MakeChannel));
    CChannelInfo info;
    ASSERT_TRUE(CChannelInfo::Find("A", info));
    EXPECT_EQ(info.m_strDesc, "second");
    // The second Register overwrites the entry, so there is one key, while RegisterCalls() counts
    // calls and gives 2.
    EXPECT_EQ(CChannelInfo::Keys(), StringList{"A"});
    EXPECT_EQ(CChannelInfo::RegisterCalls(), 2);
}

TEST(ChannelInfoRegistry, UnregisterRemovesOnlyTheExactKey) {
    StoreReset reset;
    CChannelInfo::Register("GPRS_SERIAL", 1, "", "", AsProc(&MakeChannel));
    // Neither a shortened key nor one in another case may match, so the entry survives both calls.
    CChannelInfo::Unregister("GPRS_SERIA");
    CChannelInfo::Unregister("gprs_serial");
    CChannelInfo info;
    EXPECT_TRUE(CChannelInfo::Find("GPRS_SERIAL", info));
    CChannelInfo::Unregister("GPRS_SERIAL");
    EXPECT_FALSE(CChannelInfo::Find("GPRS_SERIAL", info));
    EXPECT_EQ(CChannelInfo::CreateChannel("GPRS_SERIAL", kWindow), nullptr);
}

// Three causes end in the same null: no entry, a factory that returns null, and an entry without a
// factory, which must be noticed before the call.
TEST(ChannelInfoRegistry, NoChannelForAnUnknownTypeOrAFactoryThatFails) {
    StoreReset reset;
    EXPECT_EQ(CChannelInfo::CreateChannel("NONE", kWindow), nullptr);
    CChannelInfo::Register("NULL", 1, "", "", AsProc(&MakeNothing));
    EXPECT_EQ(CChannelInfo::CreateChannel("NULL", kWindow), nullptr);
    CChannelInfo::Register("NOFACTORY", 1, "", "", nullptr);
    EXPECT_EQ(CChannelInfo::CreateChannel("NOFACTORY", kWindow), nullptr);
}

// ---- Protocols ----

class TaggedProtocol : public CProtocol {
public:
    explicit TaggedProtocol(CRTUDef* def) : CProtocol(def) {}
    // Lets a test see which definition reached the base class through the creator function.
    const CRTUDef* Def() const { return m_pRTUDef; }
};

CProtocol* MakeTagged(CRTUDef* def) {
    return new TaggedProtocol(def);
}

TEST(ProtocolRegistry, CreateNewMakesANewObjectPerCallWithTheDefinition) {
    StoreReset reset;
    RegisterProtocol("LINK", &MakeTagged);
    // Declared before the protocols and so destroyed after them. They hold its address, not a
    // copy, as the comparison with &def shows.
    CRTUDef def;
    std::unique_ptr<CProtocol> a(CProtocol::CreateNew("LINK", &def));
    std::unique_ptr<CProtocol> b(CProtocol::CreateNew("LINK", nullptr));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    // The downcast is valid because both objects came from MakeTagged.
    EXPECT_EQ(static_cast<TaggedProtocol*>(a.get())->Def(), &def);
    EXPECT_EQ(static_cast<TaggedProtocol*>(b.get())->Def(), nullptr);
}

TEST(ProtocolRegistry, UnknownOrRemovedNamesGiveNull) {
    StoreReset reset;
    EXPECT_EQ(CProtocol::CreateNew("LINK", nullptr), nullptr);
    RegisterProtocol("LINK", &MakeTagged);
    EXPECT_TRUE(IsProtocolRegistered("LINK"));
    // Names are matched with their case, so "link" does not find "LINK".
    EXPECT_EQ(CProtocol::CreateNew("link", nullptr), nullptr);
    UnregisterProtocol("LINK");
    EXPECT_FALSE(IsProtocolRegistered("LINK"));
    EXPECT_EQ(CProtocol::CreateNew("LINK", nullptr), nullptr);
}

// The base class is a working protocol that does nothing. The output arrays are filled beforehand
// because it must empty them: a caller that reuses its arrays would otherwise take old bytes for a
// new frame or command. The input keeps its 3 bytes, as no frame was taken from it.
TEST(ProtocolBase, TakesNothingAndLeavesTheInputAsItIs) {
    CProtocol p;
    CExByteArray input, foreign, frame, payload;
    const std::uint8_t bytes[] = {1, 2, 3};
    input.Add(bytes, 3);
    foreign.Add(bytes, 1);
    frame.Add(bytes, 2);
    payload.Add(bytes, 3);
    p.ExtractFrame(&input, &foreign, &frame);
    EXPECT_EQ(input.m_nSize, 3);
    EXPECT_EQ(foreign.m_nSize, 0);
    EXPECT_EQ(frame.m_nSize, 0);
    EXPECT_EQ(p.PrepareCommand(&payload, 5), "");
    EXPECT_EQ(payload.m_nSize, 0);
    EXPECT_EQ(p.DescribeCommand(&payload), "");
    // The base accepts a null second argument and reports 0.
    EXPECT_EQ(p.ProcessFrame(&input, nullptr), 0);
    EXPECT_EQ(input.m_nSize, 3);
}

// ---- Channel records and protocol lists ----

CCommChannel Channel(const Text& name, const Text& type, int port) {
    CCommChannel c;
    c.m_strName = name;
    c.m_strType = type;
    c.m_nPort = port;
    c.m_strParam = "SLEEP:20";
    return c;
}

TEST(HostStoreChannels, GetNameFindsTheChannelByTypeAndPort) {
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    store.PutChannel(Channel("north", "GPRS_SERIAL", 3));
    // Shares port 4 with "south" and is stored first, so a lookup that ignored the type would
    // return the wrong name.
    store.PutChannel(Channel("other-type", "TCP", 4));
    store.PutChannel(Channel("south", "GPRS_SERIAL", 4));
    EXPECT_EQ(CCommChannel::GetName(3, "GPRS_SERIAL", 0), "north");
    EXPECT_EQ(CCommChannel::GetName(4, "GPRS_SERIAL", 0), "south");
    EXPECT_EQ(CCommChannel::GetName(4, "TCP", 0), "other-type");
    // A port with no matching record gives an empty name, not an error.
    EXPECT_EQ(CCommChannel::GetName(5, "GPRS_SERIAL", 0), "");
    EXPECT_EQ(CCommChannel::GetName(3, "TCP", 0), "");
}

TEST(HostStoreChannels, EveryLookupHandsOutANewCopy) {
    StoreReset reset;
    HostStore::Instance().PutChannel(Channel("north", "GPRS_SERIAL", 3));
    std::unique_ptr<CCommChannel> a(CCommChannelRT::GetCommChannelRT("north"));
    std::unique_ptr<CCommChannel> b(CCommChannelRT::GetCommChannelRT("north"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->m_strParam, "SLEEP:20");
    // Changes only this copy; the next lookup still reads "SLEEP:20" from the store.
    a->m_strParam = "changed";
    std::unique_ptr<CCommChannel> c(CCommChannelRT::GetCommChannelRT("north"));
    EXPECT_EQ(c->m_strParam, "SLEEP:20");
}

TEST(HostStoreChannels, RemovedOrClearedRecordsAreNotFound) {
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    EXPECT_EQ(CCommChannelRT::GetCommChannelRT("north"), nullptr);
    store.PutChannel(Channel("north", "GPRS_SERIAL", 3));
    store.RemoveChannel("north");
    EXPECT_EQ(CCommChannelRT::GetCommChannelRT("north"), nullptr);
    EXPECT_EQ(CCommChannel::GetName(3, "GPRS_SERIAL", 0), "");
    // Stored again so that Clear() has a record to drop.
    store.PutChannel(Channel("north", "GPRS_SERIAL", 3));
    store.Clear();
    EXPECT_EQ(CCommChannelRT::GetCommChannelRT("north"), nullptr);
}

TEST(GetAggArray, FillsTheListInOrderAfterEmptyingIt) {
    StoreReset reset;
    HostStore::Instance().SetChannelProtocols("north", {"LINK", "SZY206"});
    // The old entry shows that the list is replaced, not extended. The return value is the new
    // number of entries.
    StringList list{"stale"};
    EXPECT_EQ(GetAggArray("north", list), 2);
    EXPECT_EQ(list, (StringList{"LINK", "SZY206"}));
    // A channel without a list gives 0 and still empties the caller's list, which held two names
    // from the call before.
    EXPECT_EQ(GetAggArray("south", list), 0);
    EXPECT_TRUE(list.empty());
}

// ---- RTU definitions and states ----

CRTUDef Rtu(int id, int address) {
    CRTUDef d;
    d.m_nRTUID = id;
    d.m_nAddress = address;
    d.m_strCallSet = "x";
    return d;
}

TEST(HostStoreRtus, DefinitionsAreCopiesFoundByIdOrByTheWholeAddress) {
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    store.PutRTU(Rtu(1, 0x0001));
    // 0x10001 and 0x0001 share their low 16 bits, so a comparison cut to 16 bits would mix up
    // these two RTUs and would also find one for 0x20001.
    store.PutRTU(Rtu(2, 0x10001));
    std::unique_ptr<CRTUDef> a(CRTUDefRT::GetRTUDefRT(2));
    std::unique_ptr<CRTUDef> b(CRTUDefRT::GetRTUDefRT(2));
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->m_nAddress, 0x10001);
    std::unique_ptr<CRTUDef> byLow(CRTUDefRT::FindByAddress(0x0001));
    std::unique_ptr<CRTUDef> byHigh(CRTUDefRT::FindByAddress(0x10001));
    ASSERT_NE(byLow, nullptr);
    ASSERT_NE(byHigh, nullptr);
    EXPECT_EQ(byLow->m_nRTUID, 1);
    EXPECT_EQ(byHigh->m_nRTUID, 2);
    EXPECT_EQ(CRTUDefRT::FindByAddress(0x20001), nullptr);
    EXPECT_EQ(CRTUDefRT::GetRTUDefRT(3), nullptr);
}

// The store does hold an RTU with address 0, yet the search refuses it, so records whose address
// was left at 0 cannot be found by accident.
TEST(HostStoreRtus, AnAddressOfZeroFindsNoRtu) {
    StoreReset reset;
    HostStore::Instance().PutRTU(Rtu(1, 0));
    EXPECT_EQ(CRTUDefRT::FindByAddress(0), nullptr);
}

TEST(HostStoreRtus, StatesKeepTheirAddressAndOutliveClear) {
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    store.PutRTU(Rtu(7, 1));
    // PutRTU has also created the state. The pointer is to the shared object itself, so the test
    // neither owns nor deletes it, unlike the copies of definitions.
    CRTUState* state = CRTUState::GetRTUState(7);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->m_bAwake);
    EXPECT_FALSE(state->m_bBusy);
    EXPECT_EQ(state->m_tmLastContact, DateTime());
    // Serves as a mark: it is still set if the next PutRTU keeps the object, and would be false in
    // a new one.
    state->m_bBusy = true;
    store.PutRTU(Rtu(7, 2));  // a new definition keeps the state
    EXPECT_EQ(CRTUState::GetRTUState(7), state);
    EXPECT_TRUE(CRTUState::GetRTUState(7)->m_bBusy);

    store.Clear();
    // Clear() ends the lookup but not the object, so code that still holds the pointer can go on
    // writing to it.
    EXPECT_EQ(CRTUState::GetRTUState(7), nullptr);
    state->m_bAwake = true;  // still valid memory after Clear
    store.PutRTU(Rtu(7, 1));
    CRTUState* fresh = CRTUState::GetRTUState(7);
    ASSERT_NE(fresh, nullptr);
    // The old object still exists, so the new state must have another address, and it starts
    // without the busy mark.
    EXPECT_NE(fresh, state);
    EXPECT_FALSE(fresh->m_bBusy);
}

TEST(HostStoreRtus, RemovingTheStateOnlyLeavesTheDefinition) {
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    store.PutRTU(Rtu(7, 1));
    // State and definition are removed separately: after this call the id has no state but can
    // still be looked up as a definition.
    store.RemoveRTUState(7);
    EXPECT_EQ(CRTUState::GetRTUState(7), nullptr);
    std::unique_ptr<CRTUDef> def(CRTUDefRT::GetRTUDefRT(7));
    EXPECT_NE(def, nullptr);
    store.RemoveRTU(7);
    EXPECT_EQ(CRTUDefRT::GetRTUDefRT(7), nullptr);
}

TEST(HostStoreThreads, ReadersSeeWholeRecordsWhileAWriterChangesThem) {
    StoreReset reset;
    HostStore& store = HostStore::Instance();
    // Read by one thread and written by the other, so it has to be atomic.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            CCommChannel c = Channel("north", "GPRS_SERIAL", 3);
            c.m_strParam = "SLEEP:" + std::to_string(i);
            store.PutChannel(c);
            store.SetChannelProtocols("north", {"LINK", std::to_string(i)});
            // Every third round takes the record away, so the reader also meets the case of no
            // channel and must accept null.
            if (i % 3 == 0) {
                store.RemoveChannel("north");
            }
        }
        stop = true;
    });
    while (!stop) {
        std::unique_ptr<CCommChannel> c(CCommChannelRT::GetCommChannelRT("north"));
        if (c) {
            ASSERT_EQ(c->m_strName, "north");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            ASSERT_EQ(c->m_strParam.rfind("SLEEP:", 0), 0u);
        }
        StringList list;
        const int n = GetAggArray("north", list);
        // The writer always sets two entries. A count of 1 or another first name would mean that
        // the reader saw a list half written; 0 is what it gets before the first one is stored.
        ASSERT_TRUE(n == 0 || (n == 2 && list[0] == "LINK"));
    }
    // The writer refers to local variables of this test, so it must end before they do.
    writer.join();
}

}  // namespace
