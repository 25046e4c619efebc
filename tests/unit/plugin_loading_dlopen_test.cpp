// The channel library loaded the way a host loads it: dlopen, QVRLibInit, the registered
// factory, the class record, dlclose. The test is not linked with the library; it reaches
// the library only through the loader, the host's registries and the class's data members.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/AcqThread.h"
#include "host/ChannelInfo.h"
#include "host/HostClock.h"
#include "host/RuntimeClass.h"
#include "host/SerialPort.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

constexpr char kKey[] = "GPRS_SERIAL";
// "GPRS转串口信道"
constexpr char kDesc[] = "\x47\x50\x52\x53\xD7\xAA\xB4\xAE\xBF\xDA\xD0\xC5\xB5\xC0";
// Both symbols are spelled in mangled form because dlsym looks names up as the linker stores them.
// The numbers are name lengths: 15 for CGPRS_SERIALAcq, 9 for CreateNew, 10 for HostWindow.
// Renaming the class or changing the factory's parameter means rewriting these strings, or the
// lookup yields null.
constexpr char kCreateNewSymbol[] = "_ZN15CGPRS_SERIALAcq9CreateNewEP10HostWindow";
constexpr char kRecordSymbol[] = "_ZN15CGPRS_SERIALAcq20classCGPRS_SERIALAcqE";

class FixedClock : public IClock {
public:
    explicit FixedClock(DateTime now) : m_now(now) {}
    DateTime Now() override { return m_now; }

private:
    DateTime m_now;
};

// What the port saw when the channel first closed it.
struct CloseRecord {
    int closes = 0;
    // Starts at -1, which no buffer size equals, so a port that was never closed can't pass for
    // one closed with an empty buffer.
    int bufferSizeAtFirstClose = -1;
};

// A port that opens at once and, on its first Close, notes how many bytes the channel's
// receive buffer still held. Later closes (the base class closes again) only count, since
// the buffer is gone by then.
class CloseRecordingPort : public ISerialPort {
public:
    CloseRecordingPort(const CGPRS_SERIALAcq* channel, CloseRecord* record)
        : m_channel(channel), m_record(record) {}

    PortStatus Open() override {
        m_open = true;
        return {};
    }
    bool IsOpen() const override { return m_open; }
    std::intptr_t Handle() const override { return m_open ? 7 : -1; }
    PortStatus ReadAvailable(ByteBuffer&) override { return {}; }
    PortStatus Write(const std::uint8_t*, std::size_t) override { return {}; }
    PortStatus OutputState(PortOutputState& state) override {
        state = {};
        return {};
    }
    void Close() override {
        // The post-increment compares the old count, so just the first call sees 0 and reads the
        // channel. Later calls must not touch m_channel's buffer.
        if (m_record->closes++ == 0) {
            m_record->bufferSizeAtFirstClose = m_channel->m_RecvBuf.m_nSize;
        }
        m_open = false;
    }
    Text Describe() const override { return "close-recording port"; }

private:
    const CGPRS_SERIALAcq* m_channel;
    // Points at a record owned by the test, since the port itself is gone once the channel has
    // been deleted.
    CloseRecord* m_record;
    bool m_open = false;
};

class PluginLoading : public ::testing::Test {
protected:
    void SetUp() override {
        CChannelInfo::Reset();
        InstallHostClock(&m_clock);
    }
    // The library is unloaded while the clock is still installed, and the registry is cleared
    // last. A test that already unloaded leaves m_handle null, which makes the first step do
    // nothing.
    void TearDown() override {
        Unload();
        InstallHostClock(nullptr);
        CChannelInfo::Reset();
    }

    void Load() {
        // RTLD_NOW resolves every undefined function at load, so a missing one fails here and not
        // in the middle of a test. RTLD_LOCAL keeps the library's symbols out of the global scope,
        // which is why the tests look them up through m_handle.
        m_handle = dlopen(QVR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
    }
    void Unload() {
        if (m_handle != nullptr) {
            ASSERT_EQ(dlclose(m_handle), 0) << dlerror();
            m_handle = nullptr;
        }
    }
    void CallLibInit() {
        auto init = reinterpret_cast<void (*)()>(dlsym(m_handle, "QVRLibInit"));
        ASSERT_NE(init, nullptr) << "QVRLibInit is not exported";
        init();
    }
    static bool Registered() {
        CChannelInfo info;
        return CChannelInfo::Find(kKey, info);
    }
    // An unchecked downcast: static_cast takes the caller's word, so the object must really come
    // from this class's factory or class record.
    static CGPRS_SERIALAcq* AsChannel(ObjectBase* object) {
        return static_cast<CGPRS_SERIALAcq*>(object);
    }

    // Declared before m_clock because members are initialised in declaration order and the clock
    // copies this value.
    const DateTime m_now = DateTime::FromCivil({2024, 6, 11, 8, 30, 15});
    FixedClock m_clock{m_now};
    void* m_handle = nullptr;
};

TEST_F(PluginLoading, RegistersNothingUntilQVRLibInitThenOncePerCall) {
    Load();
    EXPECT_FALSE(TakeModuleAttachFailure());
    EXPECT_FALSE(Registered());
    EXPECT_TRUE(CChannelInfo::Keys().empty());
    // Loading by itself must leave the registry untouched; the count also catches a registration
    // that was made and then withdrawn.
    EXPECT_EQ(CChannelInfo::RegisterCalls(), 0);

    CallLibInit();
    EXPECT_EQ(CChannelInfo::RegisterCalls(), 1);
    CChannelInfo info;
    ASSERT_TRUE(CChannelInfo::Find(kKey, info));
    EXPECT_EQ(info.m_strKey, kKey);
    EXPECT_EQ(info.m_nFlags, 1);
    EXPECT_EQ(info.m_strExtra, "");
    EXPECT_EQ(info.m_strDesc, kDesc);
    // Compares addresses: the pointer in the registry must be the very function that the library
    // exports under the mangled name.
    EXPECT_EQ(reinterpret_cast<void*>(info.m_pfnFactory), dlsym(m_handle, kCreateNewSymbol))
        << "the registered factory is not CGPRS_SERIALAcq::CreateNew";
    EXPECT_EQ(CChannelInfo::Keys(), StringList{kKey});

    CallLibInit();
    EXPECT_EQ(CChannelInfo::RegisterCalls(), 2);
}

TEST_F(PluginLoading, FactoryObjectHasTheWindowConstructorsValues) {
    Load();
    CallLibInit();
    // Supplies a distinct non-null address to compare with ch.Window(); the test itself never
    // reads it as a window.
    int windowStandIn = 0;
    auto* window = reinterpret_cast<HostWindow*>(&windowStandIn);

    // The pointer goes out of scope at the end of the test body, before TearDown unloads the
    // library, so the destructor's code is still mapped when it runs.
    std::unique_ptr<CQVRAcqThread> thread(CChannelInfo::CreateChannel(kKey, window));
    ASSERT_NE(thread, nullptr);
    ASSERT_STREQ(thread->GetRuntimeClass()->m_lpszClassName, "CGPRS_SERIALAcq");
    const CGPRS_SERIALAcq& ch = *AsChannel(thread.get());

    EXPECT_EQ(ch.Window(), window);
    EXPECT_EQ(ch.m_hComm, -1);
    EXPECT_EQ(ch.m_RecvBuf.m_nSize, 0);
    EXPECT_EQ(ch.m_nSleepSecs, 15);
    EXPECT_EQ(ch.m_nActiveSecs, 5);
    EXPECT_EQ(ch.m_nCmdSecs, 3);
    EXPECT_EQ(ch.m_nDialConnectSecs, 22);
    EXPECT_EQ(ch.m_nLinkHoldSecs, 40);
    EXPECT_EQ(ch.m_bDialMode, 0);
    EXPECT_EQ(ch.m_nDialPort, 1);
    EXPECT_EQ(ch.m_nDialType, 1);
    // The window constructor stamps the time from the installed host clock, hence equality with
    // the fixed m_now.
    EXPECT_EQ(ch.m_tmLastTest, m_now);
}

TEST_F(PluginLoading, ClassIsFoundByNameAndCreatedWithTheNoArgumentConstructor) {
    Load();
    // QVRLibInit is not called here: loading the library is enough to make the class known by
    // name, unlike the channel registration.
    const RuntimeClass* cls = FindKnownClass("CGPRS_SERIALAcq");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls, dlsym(m_handle, kRecordSymbol));
    EXPECT_STREQ(cls->m_lpszClassName, "CGPRS_SERIALAcq");
    // The size recorded in the library must match the size this test was compiled with; otherwise
    // the member reads below would use wrong offsets.
    EXPECT_EQ(cls->m_nObjectSize, static_cast<int>(sizeof(CGPRS_SERIALAcq)));
    EXPECT_EQ(cls->m_wSchema, 0x80000001u);
    EXPECT_EQ(cls->GetBaseClass(), &CQVRAcqThread::classCQVRAcqThread);

    std::unique_ptr<ObjectBase> object(CreateObjectByName("CGPRS_SERIALAcq"));
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->GetRuntimeClass(), cls);
    ASSERT_TRUE(object->IsKindOf(&CQVRAcqThread::classCQVRAcqThread));
    const CGPRS_SERIALAcq& ch = *AsChannel(object.get());

    EXPECT_EQ(ch.m_tmLastTest, DateTime()) << "no-argument objects start at the zero date-time";
    EXPECT_EQ(ch.m_hComm, -1);
    EXPECT_EQ(ch.m_RecvBuf.m_nSize, 0);
    EXPECT_EQ(ch.m_nSleepSecs, 15);
    EXPECT_EQ(ch.m_nActiveSecs, 5);
    EXPECT_EQ(ch.m_nCmdSecs, 3);
    EXPECT_EQ(ch.m_nDialConnectSecs, 22);
    EXPECT_EQ(ch.m_nLinkHoldSecs, 40);
    EXPECT_EQ(ch.m_bDialMode, 0);
    EXPECT_EQ(ch.m_nDialPort, 1);
    EXPECT_EQ(ch.m_nDialType, 1);
}

TEST_F(PluginLoading, DestroyingAChannelEmptiesTheBufferBeforeClosingThePort) {
    Load();
    CallLibInit();
    // Held as a raw pointer because the moment of destruction is what is being tested.
    CQVRAcqThread* thread = CChannelInfo::CreateChannel(kKey, nullptr);
    ASSERT_NE(thread, nullptr);
    CGPRS_SERIALAcq* ch = AsChannel(thread);

    CloseRecord record;
    thread->AttachPort(std::make_unique<CloseRecordingPort>(ch, &record));
    thread->ReOpenComm();
    // Without an open port, the closing order checked below would prove nothing.
    ASSERT_NE(thread->m_hComm, -1);
    const std::uint8_t received[] = {0x10, 0x01, 0x31, 0x2F, 0x10, 0x03};
    ch->m_RecvBuf.Add(received, sizeof received);
    ASSERT_EQ(ch->m_RecvBuf.m_nSize, 6);

    delete thread;
    EXPECT_GE(record.closes, 1) << "the port was never closed";
    EXPECT_EQ(record.bufferSizeAtFirstClose, 0) << "the port was closed before the buffer emptied";
}

TEST_F(PluginLoading, UnloadingRemovesTheRegistration) {
    Load();
    CallLibInit();
    ASSERT_TRUE(Registered());

    Unload();
    // RTLD_NOLOAD returns a handle just when the library is already mapped, so null shows that
    // dlclose really removed it and that no other reference held it.
    EXPECT_EQ(dlopen(QVR_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library stayed mapped after dlclose";
    EXPECT_FALSE(Registered());
    EXPECT_EQ(CChannelInfo::CreateChannel(kKey, nullptr), nullptr);
}

TEST_F(PluginLoading, UnloadingTakesTheClassOutOfTheKnownClasses) {
    Load();
    // Checked first so that the null result after Unload can't come from a class that was never
    // known.
    ASSERT_NE(FindKnownClass("CGPRS_SERIALAcq"), nullptr);

    Unload();
    EXPECT_EQ(FindKnownClass("CGPRS_SERIALAcq"), nullptr);
    EXPECT_EQ(CreateObjectByName("CGPRS_SERIALAcq"), nullptr);
}

// Unloading ends the extension module: the library leaves the chain of extension libraries,
// so nothing there refers to the unloaded library any more.
TEST_F(PluginLoading, UnloadingTakesTheLibraryOutOfTheChainOfExtensionLibraries) {
    Load();
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(m_handle, "QVRLibInit"), &info), 0);
    // The base address is copied out while the library is mapped. After Unload it serves as a
    // plain value to search for and is not dereferenced.
    void* const library = info.dli_fbase;
    const std::vector<void*> loaded = LinkedExtensionLibraries();
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), library), 1);

    Unload();
    const std::vector<void*> unloaded = LinkedExtensionLibraries();
    EXPECT_EQ(std::count(unloaded.begin(), unloaded.end(), library), 0);
    // Exactly one entry fewer: the unload must not take another library out of the chain.
    EXPECT_EQ(unloaded.size(), loaded.size() - 1);
}

TEST_F(PluginLoading, LoadsAgainAfterUnloading) {
    Load();
    CallLibInit();
    Unload();
    Load();
    // The earlier registration must not come back with the second load; it takes a new QVRLibInit
    // call.
    EXPECT_FALSE(Registered());
    EXPECT_NE(FindKnownClass("CGPRS_SERIALAcq"), nullptr);
    CallLibInit();
    std::unique_ptr<CQVRAcqThread> thread(CChannelInfo::CreateChannel(kKey, nullptr));
    EXPECT_NE(thread, nullptr);
}

// A class of another loaded module that already uses the name: the library's attach fails,
// the host learns of it and unloads the library without calling into it.
TEST_F(PluginLoading, AttachFailsWhenAnotherModuleOwnsTheClassName) {
    // Static because the local struct below may not use automatic variables of the enclosing
    // function.
    static const RuntimeClass other = {"CGPRS_SERIALAcq", 8, 1, nullptr, nullptr};
    // Adds the record and removes it when the scope ends, even when a failed ASSERT returns early,
    // so the foreign class can't leak into later tests.
    struct KnownWhileInScope {
        KnownWhileInScope() { AddKnownClass(&other); }
        ~KnownWhileInScope() { RemoveKnownClass(&other); }
    } known;
    // The result is dropped on purpose: a failure left by earlier work must not be mistaken for
    // the one this load causes.
    TakeModuleAttachFailure();

    Load();
    EXPECT_TRUE(TakeModuleAttachFailure());
    Unload();
    // The failed library must leave the other module's record in place when it is unloaded.
    EXPECT_EQ(FindKnownClass("CGPRS_SERIALAcq"), &other);
    EXPECT_FALSE(Registered());
}

}  // namespace
