// One ledger for commands from the configuration and from the control socket: one outcome
// each, published once; cancellation of what was not sent; the transitions a store sees; a
// memory bounded by the open commands and the settled ones kept; the index of open commands.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "channels/ChannelCommands.h"
#include "config/RunnerConfig.h"
#include "events/EventBus.h"
#include "host/AcqThread.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "ledger/CommandLedger.h"
#include "link/LinkFrame.h"
#include "tests/support/FakeClock.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;

namespace {

// Exercises the command ledger at two levels. Tests on the fixture drive ChannelCommands over a
// real channel list, while helpers play the host's send pass by writing a command's state
// directly; a sent mark is seen in the ledger after BetweenSteps has run, so those tests mark
// first and call it next. Results are read from the ledger's entries, from the lines a recording
// store collects and from outcome events on the bus. The other tests use a CommandLedger alone,
// without bus or store, for ids, memory bounds and refs, and end with random histories checked
// against a full walk and a plain set.
constexpr int kRtu = 7;
// This text and the 7 of kRtu are spelled out again in the expected strings of
// AStoreSeesEveryTransitionInOrder, so a change here must be made there too.
constexpr char kSocketSource[] = "control socket (uid 1000, gid 1000, pid 42)";

// Every transition, as a line, in the order the ledger made them.
class RecordingTransitions : public ILedgerTransitions {
public:
    // The one transition that can be turned down here: with refuse set it fills error, returns
    // false and records no line, so lines holds only commands the ledger was allowed to take.
    bool Opened(const LedgerEntry& e, const CommandConfig& c, std::string& error) override {
        if (refuse) {
            error = "disk full";
            return false;
        }
        lines.push_back("opened " + std::to_string(e.id) + " rtu " + std::to_string(c.rtu) +
                        " param " + std::to_string(c.param) + " from " + e.source);
        return true;
    }
    // The time is left out of the line, as it is in Sent, so that whole histories compare as fixed
    // strings whatever the clock shows.
    void Queued(int id, DateTime) override { lines.push_back("queued " + std::to_string(id)); }
    void Sent(int id, DateTime, int attempts) override {
        lines.push_back("sent " + std::to_string(id) + " attempts " + std::to_string(attempts));
    }
    void Failed(int id, int failures) override {
        lines.push_back("failed " + std::to_string(id) + " failures " + std::to_string(failures));
    }
    // Answers true whatever refuse says; the switch affects opening alone.
    bool Settled(const LedgerEntry& e) override {
        lines.push_back("settled " + std::to_string(e.id) + " " + OutcomeName(e.outcome));
        return true;
    }
    bool refuse = false;
    std::vector<std::string> lines;
};

class Ledger : public ::testing::Test {
protected:
    // The ledger and the care take references or pointers to bus, store, channel and status, and
    // members are built in declaration order, not in the order written here. Those four must
    // therefore stay declared above what uses them. The RTU is put in the host store, and the
    // subscription made, before a test body opens its first command, so no outcome is missed.
    Ledger() : ledger(&bus, &store), care(channel, ledger, status, kReplyTimeout) {
        CRTUDef def;
        def.m_nRTUID = kRtu;
        def.m_nAddress = kRtu;
        HostStore::Instance().PutRTU(def);
        outcomes = bus.Subscribe(static_cast<EventKinds>(EventKind::Outcome));
    }
    // Settles what a test left open while the bus, the store and the ledger still exist; the
    // members are destroyed only after this body has run.
    ~Ledger() override { care.Drain(clock.Now()); }

    static CommandConfig Command(int param) {
        CommandConfig c;
        c.rtu = kRtu;
        c.param = param;
        return c;
    }
    // A command of the configuration, due after seconds.
    int FromConfiguration(int param, int after) {
        // Opening gives the id, and scheduling under that id leaves the command Waiting. The due
        // time counts from the fixture's start and not from the clock's present time, so steps
        // made before the call do not push it back.
        const int id = ledger.Open(Command(param), "direct", "configuration");
        care.Schedule(Command(param), id, start + TimeSpan(after));
        return id;
    }
    // A command from the control socket: in the pending list at once.
    int FromSocket(int param) {
        const int id = ledger.Open(Command(param), "direct", kSocketSource);
        care.EnterNow(Command(param), id, clock.Now());
        return id;
    }
    // Position in the channel's pending list, or -1 when the command is not there; some tests
    // expect the -1 as proof that it left or never entered. The cast relies on the list holding
    // LedgerCommand objects, which carry the ledger's id.
    int IndexOf(int id) {
        for (int i = 0; i < channel.m_arrCommand.GetSize(); ++i) {
            if (static_cast<LedgerCommand*>(channel.m_arrCommand[i])->LedgerId() == id) {
                return i;
            }
        }
        return -1;
    }
    // Leaves the command as a successful send would: state, time and count change on the host's
    // object and nothing is told to the ledger directly. The command must be in the list already,
    // because the result of IndexOf is used unchecked; one from the configuration needs a
    // BetweenSteps after its due time first.
    void MarkSent(int id) {
        CQVRCommand* c = channel.m_arrCommand[IndexOf(id)];
        c->m_nState = kCommandStateSent;
        c->m_tmLastSend = clock.Now();
        c->m_nSendCount++;
    }
    // A failed write counts as an attempt too, so a failure followed by a MarkSent gives a send
    // count of 2. SwitchCommand is called last, when the command already shows the failed state.
    // The command must be listed, as for MarkSent.
    void MarkFailed(int id) {
        CQVRCommand* c = channel.m_arrCommand[IndexOf(id)];
        c->m_nState = kCommandStateFailed;
        c->m_nSendCount++;
        care.SwitchCommand(channel, c);
    }
    // Outcome events published so far, by command id.
    std::map<int, std::vector<std::string>> PublishedOutcomes() {
        // Events taken from the subscription are added to seen, so a second call still returns the
        // earlier ones and a duplicate outcome shows up as a second string under its id.
        for (const EventPtr& e : outcomes->Take(1000)) {
            const auto at = e->json.find("\"outcome\":\"");
            const auto id = std::stoi(e->json.substr(e->json.find("\"id\":") + 5));
            // The searched key with its quotes and colon is 11 characters long, so the value
            // starts at at + 11 and runs to the next quote. For the value answered that quote lies
            // at at + 19, and 19 - 11 gives the 8 characters to copy.
            seen[id].push_back(e->json.substr(at + 11, e->json.find('"', at + 11) - at - 11));
        }
        return seen;
    }

    // In seconds of the fake clock. The cancellation test steps 61 to pass both this and a due
    // time of 60.
    static constexpr int kReplyTimeout = 30;
    StoreReset reset;
    InstalledFakeClock clock;
    // Reads the fake clock, so it has to stay below the member that installs it.
    DateTime start = clock.Now();
    EventBus bus;
    RecordingTransitions store;
    CQVRAcqThread channel;
    CommandLedger ledger;
    ChannelStatus status;
    ChannelCommands care;
    std::shared_ptr<EventSubscription> outcomes;
    std::map<int, std::vector<std::string>> seen;
};

TEST_F(Ledger, ConfigurationAndSocketCommandsShareTheIdsAndEachEndsWithOneOutcome) {
    const int fromConfig = FromConfiguration(1, 0);
    const int fromSocket = FromSocket(2);
    EXPECT_EQ(fromConfig, 1);
    EXPECT_EQ(fromSocket, 2);
    EXPECT_EQ(ledger.Get(fromSocket).source, kSocketSource);
    EXPECT_EQ(ledger.Get(fromConfig).source, "configuration");
    EXPECT_EQ(ledger.Get(fromSocket).state, CommandState::Pending)
        << "a socket command is pending from the moment it is taken";
    EXPECT_EQ(ledger.Get(fromConfig).state, CommandState::Waiting);
    EXPECT_EQ(IndexOf(fromSocket), 0) << "it is in the list before the channel's next step";

    care.BetweenSteps(clock.Now());
    ASSERT_GE(IndexOf(fromConfig), 0);
    MarkSent(fromConfig);
    MarkSent(fromSocket);
    clock.Step(1);
    care.BetweenSteps(clock.Now());
    EXPECT_EQ(ledger.Get(fromSocket).state, CommandState::Sent);
    EXPECT_EQ(ledger.Get(fromSocket).sendCount, 1);

    // Both commands are for this one RTU and two answers are noted for it; whatever each answer is
    // matched to, each command must still end with a single outcome.
    care.NoteAnswer(kRtu);
    care.NoteAnswer(kRtu);
    clock.Step(1);
    care.BetweenSteps(clock.Now());
    care.Drain(clock.Now());  // a later settle attempt changes nothing

    const auto published = PublishedOutcomes();
    EXPECT_EQ(published.at(fromConfig), std::vector<std::string>{"answered"});
    EXPECT_EQ(published.at(fromSocket), std::vector<std::string>{"answered"});
    EXPECT_EQ(published.size(), 2u);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0);
}

TEST_F(Ledger, WhatWasNotSentCanBeCancelledAndWhatWasSentCannot) {
    const int waiting = FromConfiguration(1, 60);
    const int pending = FromSocket(2);
    const int failedOnce = FromSocket(3);
    const int sent = FromSocket(4);
    MarkFailed(failedOnce);
    MarkSent(sent);
    // Lets the ledger take in the failure and the send before the cancels; the configuration's
    // command, due at 60, stays out of the list.
    care.BetweenSteps(clock.Now());

    struct Case {
        int id;
        ChannelCommands::CancelResult result;
        CommandOutcome outcome;
    };
    // The order matters, as the cases run one after another on the same ledger. The second cancel
    // of pending finds nothing to take back and must leave the first outcome standing. Id 99 was
    // never given, so Get returns an entry that is not a real command, whose outcome reads Open.
    const Case cases[] = {
        {waiting, ChannelCommands::CancelResult::Cancelled, CommandOutcome::Cancelled},
        {pending, ChannelCommands::CancelResult::Cancelled, CommandOutcome::Cancelled},
        {failedOnce, ChannelCommands::CancelResult::Cancelled, CommandOutcome::Cancelled},
        {sent, ChannelCommands::CancelResult::AlreadySent, CommandOutcome::Open},
        {pending, ChannelCommands::CancelResult::NotHere, CommandOutcome::Cancelled},  // again
        {99, ChannelCommands::CancelResult::NotHere, CommandOutcome::Open},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(care.Cancel(c.id, clock.Now()), c.result) << "command " << c.id;
        EXPECT_EQ(ledger.Get(c.id).outcome, c.outcome) << "command " << c.id;
    }
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 1) << "only the sent command is left";
    EXPECT_EQ(IndexOf(sent), 0);

    // Passes the due time of 60, so a waiting command that had survived its cancel would enter
    // now, and also the reply timeout of 30, so the sent command ends as unanswered.
    clock.Step(61);
    care.BetweenSteps(clock.Now());
    EXPECT_EQ(IndexOf(waiting), -1) << "a cancelled waiting command never enters the list";

    const auto published = PublishedOutcomes();
    for (int id : {waiting, pending, failedOnce}) {
        EXPECT_EQ(published.at(id), std::vector<std::string>{"cancelled"}) << "command " << id;
    }
    EXPECT_EQ(published.at(sent), std::vector<std::string>{"unanswered"})
        << "the sent one went on to its own outcome";
}

TEST_F(Ledger, ACommandWhoseFrameWasTakenToTheLineCannotBeCancelledEvenWhenTheWriteFailed) {
    const int id = FromSocket(9);
    // Phone and payload are set to the same values the frame below is built from, because
    // BeforeWrite is given bare bytes and no id: the command has to be recognised by its frame.
    CQVRCommand* c = channel.m_arrCommand[IndexOf(id)];
    c->m_strPhoneNo = "77";
    const std::uint8_t payload[] = {0x09, 0x00};
    c->m_Payload.Add(payload, 2);
    // The pass takes its frame to the port; the write fails (some bytes may be out).
    const auto frame = qvr::link::BuildLinkFrame(qvr::link::TextAddress("77"),
                                                 std::vector<std::uint8_t>{0x09, 0x00});
    care.BeforeWrite(frame.data(), frame.size());
    // The failed state alone would leave the command open to cancelling, as failedOnce shows in
    // the test above; here the mark made by BeforeWrite is what holds the cancel off.
    MarkFailed(id);
    EXPECT_EQ(care.Cancel(id, clock.Now()), ChannelCommands::CancelResult::AlreadySent);
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Open);
    // Between the steps the mark is settled; a command that failed is offered again, and
    // until then it may be taken back.
    care.BetweenSteps(clock.Now());
    EXPECT_EQ(care.Cancel(id, clock.Now()), ChannelCommands::CancelResult::Cancelled);
}

TEST_F(Ledger, AStoreSeesEveryTransitionInOrder) {
    const int a = FromSocket(5);
    const int b = FromConfiguration(6, 0);
    MarkFailed(a);
    care.BetweenSteps(clock.Now());  // b enters
    clock.Step(1);
    channel.m_arrCommand[IndexOf(a)]->m_nState = 0;  // offered again, and sent
    MarkSent(a);
    care.BetweenSteps(clock.Now());
    EXPECT_EQ(care.Cancel(b, clock.Now()), ChannelCommands::CancelResult::Cancelled);
    care.NoteAnswer(kRtu);
    care.BetweenSteps(clock.Now());

    // Command 1 is counted once by MarkFailed and once by MarkSent, hence attempts 2 on its sent
    // line. Command 2 opens second but is queued only when BetweenSteps finds it due, after the
    // failure of command 1. It is cancelled before the answer is noted, so it settles first.
    const std::vector<std::string> expected = {
        "opened 1 rtu 7 param 5 from control socket (uid 1000, gid 1000, pid 42)",
        "queued 1",
        "opened 2 rtu 7 param 6 from configuration",
        "failed 1 failures 1",
        "queued 2",
        "sent 1 attempts 2",
        "settled 2 cancelled",
        "settled 1 answered",
    };
    EXPECT_EQ(store.lines, expected);
}

TEST_F(Ledger, ACommandTheStoreCannotRecordIsNotTaken) {
    store.refuse = true;
    std::string error;
    // 0 is the answer for a command that was not taken, which is why real ids start at 1. The
    // store's own error text must reach the caller unchanged.
    EXPECT_EQ(ledger.Open(Command(1), "direct", kSocketSource, &error), 0);
    EXPECT_EQ(error, "disk full");
    EXPECT_TRUE(ledger.Entries().empty());
    store.refuse = false;
    EXPECT_EQ(ledger.Open(Command(1), "direct", kSocketSource), 1) << "the refused one used no id";
}

TEST(LedgerIds, AStoreMayLetTheIdsGoOnFromAnEarlierRun) {
    CommandLedger ledger;
    ledger.SetFirstId(41);
    CommandConfig c;
    c.rtu = kRtu;
    EXPECT_EQ(ledger.Open(c, "direct", "configuration"), 41);
    EXPECT_EQ(ledger.Open(c, "direct", "configuration"), 42);
    // Ids 41 and 42 are out already, and going back to 7 could give the same id twice later on.
    ledger.SetFirstId(7);  // too late: ignored
    EXPECT_EQ(ledger.Get(42).id, 42);
    EXPECT_EQ(ledger.Get(40).id, 0);
    EXPECT_EQ(ledger.Get(43).id, 0);
    EXPECT_TRUE(ledger.Settle(41, CommandOutcome::Cancelled, DateTime::Now(), 0));
    EXPECT_FALSE(ledger.Settle(41, CommandOutcome::Answered, DateTime::Now(), 1))
        << "one outcome each";
    EXPECT_EQ(ledger.OpenEntries().size(), 1u);
    // Zero attempts and cancelled show that the refused second Settle, which came with Answered
    // and 1 attempt, changed neither the outcome nor the count.
    EXPECT_EQ(DescribeOutcome(ledger.Get(41)),
              "command 41 (RTU 7, channel direct): cancelled, 0 attempt(s), 0 failed");
}

// ---- bounded memory ----

TEST(BoundedLedger, SettledCommandsLeaveMemoryPastTheBoundAndOpenOnesStay) {
    CommandLedger ledger;
    ledger.SetKeptInMemory(3);
    CommandConfig c;
    c.rtu = kRtu;
    // Gets id 1 and is never settled, so the loop below gives ids 2 to 11. With a bound of 3 the
    // settled ids 9, 10 and 11 stay, and id 1 stays beside them because open commands do not count
    // against the bound.
    const int oldestOpen = ledger.Open(c, "direct", "configuration");
    std::vector<int> settled;
    for (int i = 0; i < 10; ++i) {
        settled.push_back(ledger.Open(c, "direct", "configuration"));
        ASSERT_TRUE(ledger.Settle(settled.back(), CommandOutcome::Answered, DateTime::Now(), 1));
    }
    EXPECT_EQ(ledger.SettledInMemory(), 3u);
    std::vector<int> held;
    for (const LedgerEntry& e : ledger.Entries()) {
        held.push_back(e.id);
    }
    EXPECT_EQ(held, (std::vector<int>{oldestOpen, settled[7], settled[8], settled[9]}))
        << "the newest settled ones are kept, and every open one however old";

    // Lookup tells an id that was given and has left memory from one that was never given. Here
    // settled[6] is id 8 and has left, while settled[9] + 1 is id 12 and has not been given.
    const struct {
        int id;
        LedgerLookup expected;
        const char* what;
    } cases[] = {
        {oldestOpen, LedgerLookup::Found, "open, taken first"},
        {settled[9], LedgerLookup::Found, "settled last"},
        {settled[7], LedgerLookup::Found, "the oldest kept"},
        {settled[6], LedgerLookup::NoLongerKept, "the newest that left"},
        {settled[0], LedgerLookup::NoLongerKept, "the first settled"},
        {settled[9] + 1, LedgerLookup::Unknown, "not given yet"},
        {0, LedgerLookup::Unknown, "no id"},
        {-4, LedgerLookup::Unknown, "below every id"},
    };
    for (const auto& k : cases) {
        LedgerEntry e;
        EXPECT_EQ(ledger.Lookup(k.id, e), k.expected) << k.what;
        if (k.expected == LedgerLookup::Found) {
            EXPECT_EQ(e.id, k.id) << k.what;
        }
    }
    // Get has no such distinction: an id that left memory and an unknown one both come back with
    // id 0, so a caller that must tell them apart needs Lookup.
    EXPECT_EQ(ledger.Get(settled[0]).id, 0) << "Get answers as for a command that is not there";
}

TEST(BoundedLedger, IdsOfAnEarlierRunAreNotTakenForOnesThatLeftMemory) {
    CommandLedger ledger;
    ledger.SetKeptInMemory(1);
    ledger.SetFirstId(50);
    CommandConfig c;
    c.rtu = kRtu;
    const int a = ledger.Open(c, "direct", "configuration");
    const int b = ledger.Open(c, "direct", "configuration");
    // The ids are 50 and 51. With room for one settled command, settling 51 pushes 50 out, so 50
    // counts as no longer kept, while 49 lies below the first id and stays unknown.
    ledger.Settle(a, CommandOutcome::Cancelled, DateTime::Now(), 0);
    ledger.Settle(b, CommandOutcome::Cancelled, DateTime::Now(), 0);
    LedgerEntry e;
    EXPECT_EQ(ledger.Lookup(a, e), LedgerLookup::NoLongerKept);
    EXPECT_EQ(ledger.Lookup(49, e), LedgerLookup::Unknown) << "before this run's first id";
}

TEST(BoundedLedger, AShrunkBoundLetsTheOldestGoAtOnce) {
    CommandLedger ledger;
    CommandConfig c;
    c.rtu = kRtu;
    for (int i = 0; i < 5; ++i) {
        // Each command has a ref of its own, r0 to r4, so the checks below can show that refs
        // leave memory together with their commands.
        ledger.Settle(ledger.Open(c, "direct", "configuration", nullptr, "r" + std::to_string(i)),
                      CommandOutcome::Answered, DateTime::Now(), 1);
    }
    EXPECT_EQ(ledger.SettledInMemory(), 5u);
    ledger.SetKeptInMemory(2);
    EXPECT_EQ(ledger.SettledInMemory(), 2u);
    EXPECT_EQ(ledger.RefsInMemory(), 2u);
}

TEST(BoundedLedger, TheRefIndexForgetsRefsOutOfTheWindowOrPastTheBound) {
    InstalledFakeClock clock;
    CommandLedger ledger;
    ledger.SetKeptInMemory(2);
    CommandConfig c;
    c.rtu = kRtu;
    const int a = ledger.Open(c, "direct", "broker", nullptr, "a");
    EXPECT_EQ(ledger.FindRecentRef("a", clock.Now()), a);
    // One second short of the window. The step of 2 that follows brings the age to kRefWindowSecs
    // + 1, just past it, so the two checks stand on either side of the limit.
    clock.Step(kRefWindowSecs - 1);
    EXPECT_EQ(ledger.FindRecentRef("a", clock.Now()), a) << "still within the window";

    // Over ten minutes later, with no other ref taken in between: a new command.
    clock.Step(2);
    EXPECT_EQ(ledger.FindRecentRef("a", clock.Now()), 0);
    const int again = ledger.Open(c, "direct", "broker", nullptr, "a");
    EXPECT_NE(again, a);
    EXPECT_EQ(ledger.FindRecentRef("a", clock.Now()), again);
    EXPECT_EQ(ledger.RefsInMemory(), 1u) << "the old one left as the new one came";

    // Refs leave once out of the window even when only commands without one come.
    clock.Step(kRefWindowSecs);
    ledger.Open(c, "direct", "socket");
    EXPECT_EQ(ledger.RefsInMemory(), 0u);

    // Past the bound, the oldest ref leaves: with no store behind the ledger it is forgotten.
    const int b = ledger.Open(c, "direct", "broker", nullptr, "b");
    ledger.Open(c, "direct", "broker", nullptr, "c");
    ledger.Open(c, "direct", "broker", nullptr, "d");
    EXPECT_EQ(ledger.RefsInMemory(), 2u);
    EXPECT_EQ(ledger.FindRecentRef("b", clock.Now()), 0);
    EXPECT_NE(ledger.FindRecentRef("c", clock.Now()), 0);
    EXPECT_NE(b, 0);
}

// ---- the index of open commands ----

// The open commands as a walk over every entry finds them.
std::vector<LedgerEntry> OpenByFullWalk(const CommandLedger& ledger) {
    // Judges each entry by its outcome and never asks the ledger for its open list, so it can
    // serve as the reference for OpenEntries. It keeps the order of Entries, which OpenEntries
    // must then match as well.
    std::vector<LedgerEntry> open;
    for (const LedgerEntry& e : ledger.Entries()) {
        if (e.outcome == CommandOutcome::Open) {
            open.push_back(e);
        }
    }
    return open;
}

// Comparing these strings checks order, state and both counters at once, and a mismatch prints
// readably. An open command 5 with two sends and one failure gives 5:, the name of its state, then
// /2/1.
std::string Describe(const std::vector<LedgerEntry>& entries) {
    std::string s;
    for (const LedgerEntry& e : entries) {
        s += std::to_string(e.id) + ":" + StateName(e.state) + "/" + std::to_string(e.sendCount) +
             "/" + std::to_string(e.failures) + " ";
    }
    return s;
}

TEST(OpenIndex, AgreesWithTheFullWalkOnRandomHistories) {
    // Histories repeat exactly for a seed: mt19937 yields the same numbers on every standard
    // library, and they are reduced with plain remainders instead of library distributions, whose
    // results may differ. A seed and step from a failure message are therefore enough to replay
    // it.
    for (const unsigned seed : {1u, 7u, 42u, 2026u, 90210u}) {
        std::mt19937 random(seed);
        InstalledFakeClock clock;
        CommandLedger all;      // keeps every settled command: the full walk sees everything
        CommandLedger bounded;  // keeps a few: its open index must not care
        // Far above the 3000 steps of a history, so no settled command can leave this ledger.
        all.SetKeptInMemory(1u << 20);
        bounded.SetKeptInMemory(4);
        std::set<int> open;  // the model
        CommandConfig c;
        c.rtu = kRtu;
        // A random open id, or 0 when none is open, which no real command has; the caller then
        // opens one whatever the operation drawn.
        const auto pick = [&]() -> int {
            if (open.empty()) {
                return 0;
            }
            auto it = open.begin();
            std::advance(it, static_cast<long>(random() % open.size()));
            return *it;
        };
        const CommandOutcome outcomes[] = {CommandOutcome::Answered, CommandOutcome::Unanswered,
                                           CommandOutcome::GivenUp, CommandOutcome::Cancelled};
        for (int step = 0; step < 3000; ++step) {
            const unsigned op = random() % 8;
            const int id = pick();
            // Steps of 0, 1 or 2 seconds, so some neighbouring events carry the same time.
            clock.Step(static_cast<int>(random() % 3));
            // While something is open, 3 draws in 8 open a command. Operations 6 and 7 settle, and
            // so do 7 in 8 of the fives; the other fives keep the command for the next start. That
            // makes 24 in 64 opening and 23 + 1 in 64 closing, so the open set grows and shrinks
            // without drifting one way.
            if (op <= 2 || id == 0) {
                const std::string ref = random() % 4 == 0 ? "r" + std::to_string(step) : "";
                const int a = all.Open(c, "direct", "socket", nullptr, ref);
                const int b = bounded.Open(c, "direct", "socket", nullptr, ref);
                // Both ledgers have to number alike, or one id could not stand for the same
                // command in both for the rest of the history.
                ASSERT_EQ(a, b);
                open.insert(a);
            } else if (op == 3) {
                all.MarkQueued(id, clock.Now());
                bounded.MarkQueued(id, clock.Now());
            } else if (op == 4) {
                const int attempts = static_cast<int>(random() % 3) + 1;
                all.MarkSent(id, clock.Now(), attempts);
                bounded.MarkSent(id, clock.Now(), attempts);
                all.RecordFailure(id);
                bounded.RecordFailure(id);
            } else if (op == 5 && random() % 8 == 0) {
                // No outcome such as answered or cancelled is given here, yet the command must
                // leave the open index just as a settled one does.
                all.KeepForNextStart(id, clock.Now());
                bounded.KeepForNextStart(id, clock.Now());
                open.erase(id);
            } else {
                const CommandOutcome outcome = outcomes[random() % 4];
                ASSERT_TRUE(all.Settle(id, outcome, clock.Now(), 1));
                ASSERT_TRUE(bounded.Settle(id, outcome, clock.Now(), 1));
                open.erase(id);
                // A second outcome is refused, and changes no index.
                ASSERT_FALSE(all.Settle(id, CommandOutcome::Answered, clock.Now(), 1));
                ASSERT_FALSE(bounded.Settle(id, CommandOutcome::Answered, clock.Now(), 1));
            }
            const std::vector<LedgerEntry> walked = OpenByFullWalk(all);
            // The full walk over the unbounded ledger is the measure for both indexes; dropping
            // settled entries from the bounded one must not disturb its open ones.
            ASSERT_EQ(Describe(all.OpenEntries()), Describe(walked))
                << "seed " << seed << ", step " << step;
            ASSERT_EQ(Describe(bounded.OpenEntries()), Describe(walked))
                << "seed " << seed << ", step " << step;
            std::set<int> indexed;
            for (const LedgerEntry& e : bounded.OpenEntries()) {
                indexed.insert(e.id);
            }
            // The set is kept by the test alone, so it also catches an error that the index and
            // the full walk would share, such as an entry left open in both.
            ASSERT_EQ(indexed, open) << "seed " << seed << ", step " << step;
            ASSERT_LE(bounded.SettledInMemory(), 4u);
        }
    }
}

}  // namespace
