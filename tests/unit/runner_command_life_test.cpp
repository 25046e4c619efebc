// One command's life on the runner's side, over a real ledger file: each sequence of what a
// step, the host, a cancel or a reload does to one command ends in one stage and one outcome,
// the file holds what was told, and an outcome is told once, after the file kept it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "channels/ChannelCommands.h"
#include "channels/CommandLife.h"
#include "events/EventBus.h"
#include "host/AcqThread.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "ledger/CommandLedger.h"
#include "ledger/DurableTransitions.h"
#include "ledger/LedgerDatabase.h"
#include "link/LinkFrame.h"
#include "tests/support/FailingVfs.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LedgerOpened.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;

namespace {

constexpr int kRtu = 7;
constexpr char kPhone[] = "77";
constexpr char kSocket[] = "control socket (uid 0, gid 0, pid 1)";
constexpr int kReplyTimeout = 30;

enum class Event {
    Enter,         // the command enters the pending list
    Mark,          // a pass takes its frame to go out: the port is told of the bytes
    MarkRefused,   // the same, while the ledger file takes no writes
    Written,       // the pass saw the write go out
    WriteFailed,   // the pass saw the write fail
    OtherWritten,  // the pass wrote another command's frame, alike in bytes: this one is as it was
    HostDeletes,   // the channel destroys the command (an empty prepared payload)
    Step,          // the care between two steps
    Answer,        // its RTU answers in the receive step
    Cancel,        // a client cancels it
    HandOver,      // a reload: its RTU is served by the next channel
    HandOverNone,  // a reload: its RTU is removed from the configuration
    Stop,          // the runner stops, keeping the unsent in the file
};

struct Case {
    const char* name;
    const char* events;  // their names (kEventNames), in order
    CommandLife::Stage stage;
    CommandOutcome outcome;  // in the ledger, at the end
    StoredState stored;
    const char* storedOutcome;
    int attempts;                                                           // in the file
    std::optional<ChannelCommands::CancelResult> cancelled = std::nullopt;  // the last cancel's
};

constexpr std::pair<const char*, Event> kEventNames[] = {
    {"enter", Event::Enter},
    {"mark", Event::Mark},
    {"mark-refused", Event::MarkRefused},
    {"written", Event::Written},
    {"write-failed", Event::WriteFailed},
    {"other-written", Event::OtherWritten},
    {"host-deletes", Event::HostDeletes},
    {"step", Event::Step},
    {"answer", Event::Answer},
    {"cancel", Event::Cancel},
    {"hand-over", Event::HandOver},
    {"hand-over-none", Event::HandOverNone},
    {"stop", Event::Stop},
};

std::vector<Event> EventsOf(const std::string& names) {
    std::vector<Event> events;
    std::istringstream words(names);
    std::string word;
    while (words >> word) {
        const auto* found = std::find_if(std::begin(kEventNames), std::end(kEventNames),
                                         [&word](const auto& e) { return word == e.first; });
        EXPECT_NE(found, std::end(kEventNames)) << "no event " << word;
        if (found != std::end(kEventNames)) {
            events.push_back(found->second);
        }
    }
    return events;
}

using S = CommandLife::Stage;
using O = CommandOutcome;
using F = StoredState;
using C = ChannelCommands::CancelResult;

const Case kCases[] = {
    // Sent and answered; the frame was another's; the write failed.
    {"answered", "enter mark written step answer step", S::Settled, O::Answered, F::Settled,
     "answered", 1},
    {"seen sent after the step", "enter mark written step", S::Sent, O::Open, F::Sent, "", 1},
    {"another's frame leaves it pending", "enter mark other-written step", S::Queued, O::Open,
     F::Pending, "", 0},
    {"a failed write leaves it pending", "enter mark write-failed step", S::Queued, O::Open,
     F::Pending, "", 1},
    {"a refused mark holds the frame and gives the attempt back",
     "enter mark-refused write-failed step", S::Queued, O::Open, F::Pending, "", 0},
    // The host destroys it: only recorded; the care after the step settles it.
    {"deleted before its frame was written", "enter host-deletes step", S::Settled, O::RemovedEmpty,
     F::Settled, "removed empty", 0},
    {"deleted after a failed write", "enter mark write-failed step host-deletes step", S::Settled,
     O::RemovedEmpty, F::Settled, "removed empty", 1},
    {"deleted after its frame was on the line", "enter mark written step host-deletes step",
     S::Settled, O::RemovedEmpty, F::Settled, "removed empty", 1},
    {"deleted, then cancelled before the care ran", "enter host-deletes cancel step", S::Settled,
     O::RemovedEmpty, F::Settled, "removed empty", 0, C::NotHere},
    {"deleted in the last step before a stop", "enter host-deletes stop", S::Settled,
     O::RemovedEmpty, F::Settled, "removed empty", 0},
    {"deleted in the last step before a reload", "enter host-deletes hand-over", S::Settled,
     O::RemovedEmpty, F::Settled, "removed empty", 0},
    // A cancel racing a send.
    {"cancelled before its frame is taken", "enter cancel mark step", S::Settled, O::Cancelled,
     F::Settled, "cancelled", 0, C::Cancelled},
    {"cancel while its frame is going out", "enter mark cancel written step", S::Sent, O::Open,
     F::Sent, "", 1, C::AlreadySent},
    {"cancel after its frame went out", "enter mark written cancel step", S::Sent, O::Open, F::Sent,
     "", 1, C::AlreadySent},
    {"cancel after another's frame went out, before the step",
     "enter mark other-written cancel step", S::Queued, O::Open, F::Pending, "", 0, C::AlreadySent},
    {"cancel once the step gave it back", "enter mark other-written step cancel", S::Settled,
     O::Cancelled, F::Settled, "cancelled", 0, C::Cancelled},
    {"cancel while its frame is held", "enter mark-refused write-failed cancel", S::Settled,
     O::Cancelled, F::Settled, "cancelled", 0, C::Cancelled},
    // A stop. A frame taken to go out may be on the line: interrupted, with the attempts the
    // command counted.
    {"stopped while its frame was going out", "enter mark stop", S::Settled, O::Interrupted,
     F::Settled, "interrupted", 0},
    {"stopped while sent", "enter mark written step stop", S::Settled, O::Interrupted, F::Settled,
     "interrupted", 1},
    {"stopped unsent: kept for the next start", "enter stop", S::Settled, O::StillPending,
     F::Pending, "", 0},
    // A reload.
    {"handed over unsent, then sent and answered on the next channel",
     "enter hand-over mark written step answer step", S::Settled, O::Answered, F::Settled,
     "answered", 1},
    {"handed over with its frame held: the attempt given back",
     "enter mark-refused write-failed hand-over", S::Queued, O::Open, F::Pending, "", 0},
    {"sent when its channel stopped for a reload", "enter mark written step hand-over", S::Settled,
     O::Interrupted, F::Settled, "interrupted", 1},
    {"its RTU removed by a reload", "enter hand-over-none", S::Settled, O::Cancelled, F::Settled,
     "cancelled", 0},
};

class CommandLives : public ::testing::TestWithParam<Case> {
protected:
    CommandLives() {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("qvr-life-" + std::to_string(std::random_device{}()));
        EXPECT_TRUE(std::filesystem::create_directory(dir));
        m_dir = dir.string();
        CRTUDef def;
        def.m_nRTUID = kRtu;
        def.m_nAddress = 0x0107;
        HostStore::Instance().PutRTU(def);
        InstallFailingVfs();
        std::string error;
        file = Opened(LedgerDatabase::Open(m_dir + "/ledger.db", kFailingVfs), error);
        EXPECT_TRUE(file) << error;
        stored = std::make_unique<DurableTransitions>(*file);
        ledger = std::make_unique<CommandLedger>(&bus, stored.get());
        care = std::make_unique<ChannelCommands>(channel, *ledger, status, kReplyTimeout);
        next = std::make_unique<ChannelCommands>(nextChannel, *ledger, nextStatus, kReplyTimeout);
        outcomes = bus.Subscribe(static_cast<EventKinds>(EventKind::Outcome));
    }
    ~CommandLives() override {
        FailWrites(0);
        care->Drain(clock.Now());
        next->Drain(clock.Now());
        care.reset();
        next.reset();
        ledger.reset();
        stored.reset();
        file.reset();
        std::error_code gone;
        std::filesystem::remove_all(m_dir, gone);
        EXPECT_FALSE(gone) << gone.message();
    }

    static CommandConfig Command() {
        CommandConfig c;
        c.rtu = kRtu;
        c.kind = 1;  // the payload as given
        c.phone = kPhone;
        c.payload = {0x01, 0x42};
        return c;
    }
    CQVRAcqThread& Channel() { return onNext ? nextChannel : channel; }
    ChannelCommands& Care() { return onNext ? *next : *care; }
    CQVRCommand* Listed() {
        PtrArray<CQVRCommand>& list = Channel().m_arrCommand;
        for (int i = 0; i < list.GetSize(); ++i) {
            if (static_cast<LedgerCommand*>(list[i])->LedgerId() == id) {
                return list[i];
            }
        }
        return nullptr;
    }
    // What a pass does to the command with the write's outcome; false when it is not listed.
    bool Pass(bool written) {
        CQVRCommand* c = Listed();
        if (!c) {
            return false;
        }
        c->m_tmLastSend = clock.Now();
        c->m_nSendCount++;
        c->m_nState = written ? kCommandStateSent : kCommandStateFailed;
        if (!written) {
            Care().SwitchCommand(Channel(), c);
        }
        return true;
    }
    bool Mark() {
        const auto frame = qvr::link::BuildLinkFrame(qvr::link::TextAddress(kPhone), {0x01, 0x42});
        return Care().BeforeWrite(frame.data(), frame.size());
    }

    void Apply(Event event) {
        switch (event) {
            case Event::Enter:
                id = ledger->Open(Command(), "direct", kSocket);
                ASSERT_GT(id, 0);
                Care().EnterNow(Command(), id, clock.Now());
                life = static_cast<LedgerCommand*>(Listed())->SharedLife();
                return;
            case Event::Mark:
                Mark();
                return;
            case Event::MarkRefused:
                FailWritesFromNow(SQLITE_FULL);
                EXPECT_FALSE(Mark()) << "a frame whose mark is not kept does not go out";
                FailWritesFromNow(0);
                return;
            case Event::Written:
                EXPECT_TRUE(Pass(true));
                return;
            case Event::WriteFailed:
                EXPECT_TRUE(Pass(false));
                return;
            case Event::OtherWritten:
                return;
            case Event::HostDeletes: {
                std::lock_guard<CriticalSection> lock(Channel().m_csCommand);
                CQVRCommand* c = Listed();
                ASSERT_NE(c, nullptr);
                delete c;
                Channel().m_arrCommand.RemoveAt(0);
                EXPECT_EQ(ledger->Get(id).outcome, CommandOutcome::Open)
                    << "the delete only records that it left";
                EXPECT_TRUE(outcomes->Take(10).empty());
                return;
            }
            case Event::Step:
                clock.Step(1);
                Care().BetweenSteps(clock.Now());
                return;
            case Event::Answer:
                Care().NoteAnswer(kRtu, clock.Now());
                return;
            case Event::Cancel:
                cancelled = Care().Cancel(id, clock.Now());
                return;
            case Event::HandOver:
            case Event::HandOverNone: {
                ChannelCommands* successor = event == Event::HandOver ? next.get() : nullptr;
                care->HandOver([successor](int) { return successor; }, clock.Now());
                onNext = true;
                return;
            }
            case Event::Stop:
                Care().Drain(clock.Now(), true);
                return;
        }
    }

    StoreReset reset;
    InstalledFakeClock clock;
    std::string m_dir;
    EventBus bus;
    CQVRAcqThread channel;
    CQVRAcqThread nextChannel;
    ChannelStatus status;
    ChannelStatus nextStatus;
    std::unique_ptr<LedgerDatabase> file;
    std::unique_ptr<DurableTransitions> stored;
    std::unique_ptr<CommandLedger> ledger;
    std::unique_ptr<ChannelCommands> care;
    std::unique_ptr<ChannelCommands> next;
    std::shared_ptr<EventSubscription> outcomes;
    int id = 0;
    // The marks queued so far reach the file first: the fault holds from this point on.
    void FailWritesFromNow(int code) {
        stored->Flush();
        FailWrites(code);
    }

    std::shared_ptr<CommandLife> life;
    bool onNext = false;
    std::optional<ChannelCommands::CancelResult> cancelled;
};

TEST_P(CommandLives, EachSequenceEndsInItsStageAndOutcome) {
    const Case& c = GetParam();
    for (Event e : EventsOf(c.events)) {
        Apply(e);
    }
    ASSERT_TRUE(life);
    EXPECT_EQ(life->GetStage(), c.stage);
    EXPECT_EQ(ledger->Get(id).outcome, c.outcome);
    stored->Flush();
    const auto inFile = file->Find(id);
    ASSERT_TRUE(inFile);
    EXPECT_EQ(inFile->state, c.stored);
    EXPECT_EQ(inFile->outcome, c.storedOutcome);
    EXPECT_EQ(inFile->attempts, c.attempts);
    EXPECT_EQ(cancelled, c.cancelled);
    // Until it is settled it is in a pending list: its own channel's, or after a reload the
    // next one's.
    EXPECT_EQ(Listed() != nullptr, c.stage != CommandLife::Stage::Settled);
    // Told once, and only what the file holds; a stop that keeps it for the next start tells
    // nothing.
    const std::vector<EventPtr> told = outcomes->Take(10);
    const bool tellsOutcome = *c.storedOutcome != '\0';
    ASSERT_EQ(told.size(), tellsOutcome ? 1u : 0u);
    if (tellsOutcome) {
        EXPECT_NE(told[0]->json.find("\"outcome\":\"" + std::string(c.storedOutcome) + "\""),
                  std::string::npos)
            << told[0]->json;
    }
    // A held frame's refused write is given back: its attempt does not stay on the command.
    if (const CQVRCommand* listed = Listed()) {
        EXPECT_EQ(listed->m_nSendCount, c.attempts);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CommandLives, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// A command the host destroys while the ledger file takes no writes: its outcome is told once
// the file holds it, never before.
class CommandLifeInAnOutage : public CommandLives {};

TEST_F(CommandLifeInAnOutage, ARemovedEmptyOutcomeIsToldOnlyOnceTheFileKeptIt) {
    Apply(Event::Enter);
    Apply(Event::HostDeletes);
    FailWritesFromNow(SQLITE_IOERR_WRITE);
    Apply(Event::Step);
    EXPECT_EQ(life->GetStage(), CommandLife::Stage::Settled);
    EXPECT_EQ(ledger->Get(id).outcome, CommandOutcome::RemovedEmpty);
    EXPECT_TRUE(ledger->OutcomeUnwritten(id));
    EXPECT_TRUE(outcomes->Take(10).empty()) << "told before the file held it";
    FailWritesFromNow(0);
    ledger->RetryWrites();
    stored->Flush();
    EXPECT_EQ(file->Find(id)->outcome, "removed empty");
    const std::vector<EventPtr> told = outcomes->Take(10);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0]->json.find("\"outcome\":\"removed empty\""), std::string::npos);
    Apply(Event::Step);
    EXPECT_TRUE(outcomes->Take(10).empty()) << "one outcome, told once";
}

}  // namespace
