// Initialize: the channel's parameters read from its host record into its members.
#include <gtest/gtest.h>

#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "plugin/GPRS_SERIALAcq.h"
#include "tests/support/StoreReset.h"

namespace {

// Stores channel records in the shared HostStore and checks what Initialize takes from them into
// the channel's members. The fixture's channel has port 4 and the same type as the records, so the
// port alone decides which record fits. Records are stored before Initialize is called, and a
// second call shows what survives from the first.
const Text kType = "GPRS_SERIAL";

void PutChannel(const Text& name, int port, const Text& param, const Text& dialSet) {
    CCommChannel record;
    record.m_strName = name;
    record.m_strType = kType;
    record.m_nPort = port;
    record.m_strParam = param;
    record.m_strDialSet = dialSet;
    HostStore::Instance().PutChannel(record);
}

class Initialize : public ::testing::Test {
protected:
    Initialize() : channel(nullptr) {
        channel.m_nPort = 4;
        channel.m_strType = kType;
    }
    // Declared before channel, so it is constructed first and destroyed last.
    StoreReset reset;
    CGPRS_SERIALAcq channel;
};

TEST_F(Initialize, ReadsTheRecordOfItsOwnPortAndType) {
    // If the port were not compared, the 99s and dial port 9 of this record could show up below.
    PutChannel("other", 3, "SLEEP:99,ACTIVE:99,CMD:99", "DIALPORT:9");
    PutChannel("mine", 4, "sleep:20,active:8,cmd:4", "DIALPORT:3,DIALTYPE:PSTN");

    EXPECT_TRUE(channel.Initialize());
    EXPECT_EQ(channel.m_nSleepSecs, 20);
    EXPECT_EQ(channel.m_nActiveSecs, 8);
    EXPECT_EQ(channel.m_nCmdSecs, 4);
    EXPECT_EQ(channel.m_nDialPort, 3);
    EXPECT_EQ(channel.m_nDialType, 0);
    EXPECT_EQ(channel.m_bDialMode, 1);
    // No parameter reaches the fixed dial timings.
    EXPECT_EQ(channel.m_nDialConnectSecs, 22);
    EXPECT_EQ(channel.m_nLinkHoldSecs, 40);
}

TEST_F(Initialize, WithoutARecordKeepsTheStartingValues) {
    PutChannel("other", 3, "SLEEP:99", "DIALPORT:9");
    // A missing record is not a failure: the call still returns true.
    EXPECT_TRUE(channel.Initialize());
    EXPECT_EQ(channel.m_nSleepSecs, 15);
    EXPECT_EQ(channel.m_nActiveSecs, 5);
    EXPECT_EQ(channel.m_nCmdSecs, 3);
    EXPECT_EQ(channel.m_bDialMode, 0);
}

TEST_F(Initialize, NeverSwitchesDialModeOffNorRestoresAValue) {
    PutChannel("mine", 4, "SLEEP:30", "DIALPORT:2");
    ASSERT_TRUE(channel.Initialize());
    ASSERT_EQ(channel.m_bDialMode, 1);

    // Empty strings hold no keys, and an absent key changes nothing, so 30, 2 and dial mode remain
    // from the first call.
    PutChannel("mine", 4, "", "");
    EXPECT_TRUE(channel.Initialize());
    EXPECT_EQ(channel.m_nSleepSecs, 30);
    EXPECT_EQ(channel.m_nDialPort, 2);
    EXPECT_EQ(channel.m_bDialMode, 1);
}

}  // namespace
