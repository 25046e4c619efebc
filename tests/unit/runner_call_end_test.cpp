// A dialled call that ended: the host moves the last contact of the channel's RTUs back, between
// two steps, so that the channel dials again instead of writing to a line nobody is on.
#include <gtest/gtest.h>
#include <ostream>

#include <atomic>
#include <thread>

#include "channels/ChannelCommands.h"
#include "ledger/CommandLedger.h"
#include "tests/support/CaseName.h"
#include "tests/unit/SendChannelFixture.h"

using namespace qvr::runner;

namespace {

constexpr int kOtherServed = 18;
constexpr int kNotServed = 19;

class CallEnd : public SendChannelFixture {
protected:
    CallEnd() : care(channel, ledger, status, 30) {
        PutRtu(kOtherServed, 0x0206);
        PutRtu(kNotServed, 0x0207);
        care.ServeRtus({kRtu, kOtherServed});
        channel.m_bDialMode = 1;
        channel.m_nDialPort = 2;
        channel.m_nDialType = 0;
    }
    ~CallEnd() override { care.Drain(clock.Now()); }

    CommandLedger ledger;
    ChannelStatus status;
    ChannelCommands care;
};

struct ContactCase {
    const char* what;
    bool never;           // no contact ever
    int contactAfterEnd;  // seconds; negative: before the end
    int expectedAfterEnd;
};

void PrintTo(const ContactCase& c, std::ostream* os) {
    *os << c.what;
}

class ContactMoveBack : public CallEnd, public testing::WithParamInterface<ContactCase> {};

TEST_P(ContactMoveBack, IsAtLeast41SecondsBeforeTheEndAndNeverForward) {
    const ContactCase& c = GetParam();
    const DateTime end = clock.Now();
    const DateTime contact = c.never ? DateTime() : end + TimeSpan(c.contactAfterEnd);
    const DateTime untouched = end - TimeSpan(2);
    for (const int rtu : {kRtu, kOtherServed}) {
        State(rtu).m_tmLastContact = contact;
    }
    State(kNotServed).m_tmLastContact = untouched;

    care.NoteCallEnded(end);
    EXPECT_EQ(State(kRtu).m_tmLastContact, contact) << "nothing moves inside a step";
    clock.Step(1);
    care.BetweenSteps(clock.Now());

    const DateTime expected = c.never ? DateTime() : end + TimeSpan(c.expectedAfterEnd);
    EXPECT_EQ(State(kRtu).m_tmLastContact, expected) << c.what;
    EXPECT_EQ(State(kOtherServed).m_tmLastContact, expected) << c.what;
    EXPECT_EQ(State(kNotServed).m_tmLastContact, untouched) << "an RTU of another channel";
    // Applied once: a later contact stays.
    State(kRtu).m_tmLastContact = clock.Now();
    care.BetweenSteps(clock.Now());
    EXPECT_EQ(State(kRtu).m_tmLastContact, clock.Now());
}

INSTANTIATE_TEST_SUITE_P(Runner, ContactMoveBack,
                         testing::Values(ContactCase{"contact at the end", false, 0, -41},
                                         ContactCase{"contact after the end", false, 3, -41},
                                         ContactCase{"contact 40 s before", false, -40, -41},
                                         ContactCase{"contact 41 s before", false, -41, -41},
                                         ContactCase{"contact a minute before", false, -60, -60},
                                         ContactCase{"never in contact", true, 0, 0}),
                         [](const testing::TestParamInfo<ContactCase>& info) {
                             return CaseName(info.param.what);
                         });

TEST_F(CallEnd, TheLatestOfSeveralEndsCounts) {
    const DateTime first = clock.Now();
    State().m_tmLastContact = first + TimeSpan(20);
    care.NoteCallEnded(first + TimeSpan(30));
    care.NoteCallEnded(first);  // told late, for an earlier end
    care.BetweenSteps(first + TimeSpan(31));
    EXPECT_EQ(State().m_tmLastContact, first + TimeSpan(30 - 41));
}

// The channel's own dial pass after the move-back: the RTU it had been talking to 5 s ago
// is dialled again; without the call end, the command would go to the line at once.
struct NextCommandCase {
    bool callEnded;
    bool dialled;
};

std::string NameOf(const NextCommandCase& c) {
    return c.callEnded ? "AfterACallEnded" : "WithoutACallEnding";
}

void PrintTo(const NextCommandCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class NextCommand : public CallEnd, public testing::WithParamInterface<NextCommandCase> {};

TEST_P(NextCommand, IsDialledAgainOnceTheCallIsDown) {
    State().m_tmLastContact = clock.Now() - TimeSpan(5);
    if (GetParam().callEnded) {
        care.NoteCallEnded(clock.Now());
    }
    care.BetweenSteps(clock.Now());
    AddCommand("123");
    channel.SendCommandsOfDial();
    if (GetParam().dialled) {
        EXPECT_EQ(relay.Texts(), StringList{"ATDT123\r"});
        EXPECT_TRUE(port->WrittenBytes().empty()) << "no frame while no call is up";
        EXPECT_TRUE(State().m_bDialing);
    } else {
        EXPECT_TRUE(relay.Texts().empty());
        EXPECT_FALSE(port->WrittenBytes().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Runner, NextCommand,
                         testing::Values(NextCommandCase{true, true},
                                         NextCommandCase{false, false}),
                         [](const testing::TestParamInfo<NextCommandCase>& info) {
                             return NameOf(info.param);
                         });

// Told on the relay's thread while the channel's thread runs its steps: no end is lost, the
// latest one told is applied, and each is applied once.
TEST_F(CallEnd, EndsToldFromAnotherThreadAreTakenBetweenSteps) {
    constexpr int kEnds = 2000;
    const DateTime base = clock.Now();
    const DateTime far = base + TimeSpan(100000);
    std::atomic<bool> done{false};
    std::thread relayThread([&] {
        for (int i = 0; i < kEnds; ++i) {
            care.NoteCallEnded(base + TimeSpan(i));
        }
        done = true;
    });
    DateTime latestApplied;
    const auto step = [&] {
        State().m_tmLastContact = far;
        care.BetweenSteps(base);
        const DateTime contact = State().m_tmLastContact;
        if (contact == far) {
            return;
        }
        EXPECT_TRUE(base - TimeSpan(41) <= contact && contact <= base + TimeSpan(kEnds - 42));
        if (latestApplied < contact) {
            latestApplied = contact;
        }
    };
    while (!done) {
        step();
    }
    relayThread.join();
    step();  // whatever came after the last step
    EXPECT_EQ(latestApplied, base + TimeSpan(kEnds - 1 - 41));
    State().m_tmLastContact = far;
    care.BetweenSteps(base);
    EXPECT_EQ(State().m_tmLastContact, far) << "nothing left over";
}

}  // namespace
