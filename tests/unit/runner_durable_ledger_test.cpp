// The runner's ledger with its file: a command is in the file before its id is handed out;
// its frame is recorded as going out before the bytes leave; what the file holds after each
// step, after a stop and in a reopened file; changes the file could not take are written
// once it can; commands of an earlier run are found by id.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/ChannelCommands.h"
#include "config/RunnerConfig.h"
#include "control/CommandService.h"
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

class DurableLedger : public ::testing::Test {
protected:
    DurableLedger() {
        char dir[] = "/tmp/qvr-durable-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        path = m_dir + "/ledger.db";
        CRTUDef def;
        def.m_nRTUID = kRtu;
        def.m_nAddress = 0x0107;
        HostStore::Instance().PutRTU(def);
        InstallFailingVfs();
        Start();
    }
    ~DurableLedger() override {
        FailWrites(0);
        Stop();
        const std::string rm = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    // The disk begins or ends failing once the marks queued so far are written.
    void FailWrites(int sqliteError) {
        if (stored) {
            stored->Flush();
        }
        ::FailWrites(sqliteError);
    }

    // A runner's ledger on the file, as the runner sets it up.
    void Start() {
        std::string error;
        file = Opened(LedgerDatabase::Open(path, kFailingVfs), error);
        ASSERT_TRUE(file) << error;
        stored = std::make_unique<DurableTransitions>(*file);
        ledger = std::make_unique<CommandLedger>(nullptr, stored.get());
        ledger->SetFirstId(static_cast<int>(file->NextId()));
        care = std::make_unique<ChannelCommands>(channel, *ledger, status, kReplyTimeout);
    }
    // A stop: the channel's commands are drained as the runner does with a ledger file.
    void Stop(bool drain = true) {
        if (care && drain) {
            care->Drain(clock.Now(), true);
        } else if (care) {
            care->Drain(clock.Now(), false);
        }
        care.reset();
        ledger.reset();
        stored.reset();
        file.reset();
    }

    static CommandConfig Command(std::uint8_t tag) {
        CommandConfig c;
        c.rtu = kRtu;
        c.kind = 1;  // the payload as given
        c.phone = kPhone;
        c.payload = {0x01, tag};
        return c;
    }
    int FromSocket(std::uint8_t tag) {
        const int id = ledger->Open(Command(tag), "direct", kSocket);
        if (id) {
            care->EnterNow(Command(tag), id, clock.Now());
        }
        return id;
    }
    CQVRCommand* Of(int id) {
        for (int i = 0; i < channel.m_arrCommand.GetSize(); ++i) {
            if (static_cast<LedgerCommand*>(channel.m_arrCommand[i])->LedgerId() == id) {
                return channel.m_arrCommand[i];
            }
        }
        return nullptr;
    }
    // What a send pass does: the port is told of the frame, then the command is marked. A
    // frame whose mark is not kept is not written: the pass sees a failed write.
    void Send(int id, bool written = true) {
        CQVRCommand* c = Of(id);
        ASSERT_NE(c, nullptr);
        const auto frame =
            qvr::link::BuildLinkFrame(qvr::link::TextAddress(kPhone), c->m_Payload.GetData(),
                                      static_cast<std::size_t>(c->m_Payload.GetSize()));
        written = care->BeforeWrite(frame.data(), frame.size()) && written;
        if (written) {
            ++framesOnTheLine;
        }
        c->m_tmLastSend = clock.Now();
        c->m_nSendCount++;
        c->m_nState = written ? kCommandStateSent : kCommandStateFailed;
        if (!written) {
            care->SwitchCommand(channel, c);
        }
    }
    // What the file holds once the marks queued so far are written.
    StoredCommand InFile(int id) {
        if (stored) {
            stored->Flush();
        }
        const auto c = file->Find(id);
        EXPECT_TRUE(c) << "command " << id << " is not in the file";
        return c ? *c : StoredCommand{};
    }

    static constexpr int kReplyTimeout = 30;
    int framesOnTheLine = 0;
    StoreReset reset;
    InstalledFakeClock clock;
    std::string m_dir;
    std::string path;
    CQVRAcqThread channel;
    ChannelStatus status;
    EventBus bus;
    std::unique_ptr<LedgerDatabase> file;
    std::unique_ptr<DurableTransitions> stored;
    std::unique_ptr<CommandLedger> ledger;
    std::unique_ptr<ChannelCommands> care;
};

TEST_F(DurableLedger, EachStepIsInTheFileBeforeItIsReported) {
    const int id = FromSocket(1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(InFile(id).state, StoredState::Pending) << "in the file once it has an id";
    EXPECT_EQ(InFile(id).origin, kSocket);
    EXPECT_EQ(InFile(id).payload, (ByteBuffer{0x01, 1}));

    // The frame is recorded as going out before the pass marks the command.
    CQVRCommand* c = Of(id);
    const auto frame = qvr::link::BuildLinkFrame(qvr::link::TextAddress(kPhone), {0x01, 1});
    care->BeforeWrite(frame.data(), frame.size());
    EXPECT_EQ(InFile(id).state, StoredState::Sending);
    EXPECT_EQ(InFile(id).attempts, 1);
    c->m_tmLastSend = clock.Now();
    c->m_nSendCount++;
    c->m_nState = kCommandStateSent;

    clock.Step(1);
    care->BetweenSteps(clock.Now());
    EXPECT_EQ(InFile(id).state, StoredState::Sent);
    EXPECT_EQ(InFile(id).sentAt, clock.Now() - TimeSpan(1));

    care->NoteAnswer(kRtu);
    care->BetweenSteps(clock.Now());
    const StoredCommand settled = InFile(id);
    EXPECT_EQ(settled.state, StoredState::Settled);
    EXPECT_EQ(settled.outcome, "answered");
    EXPECT_EQ(settled.attempts, 1);
    EXPECT_FALSE(settled.delivered);
}

TEST_F(DurableLedger, AFrameMarkedForTheWrongCommandOrNotWrittenLeavesItPending) {
    const int a = FromSocket(1);
    const int twin = FromSocket(1);  // the same frame: both are marked
    const int failed = FromSocket(2);
    Send(a);
    EXPECT_EQ(InFile(twin).state, StoredState::Sending);
    Send(failed, false);
    care->BetweenSteps(clock.Now());

    EXPECT_EQ(InFile(a).state, StoredState::Sent);
    EXPECT_EQ(InFile(twin).state, StoredState::Pending) << "its frame was the other one's";
    EXPECT_EQ(InFile(twin).attempts, 0);
    EXPECT_EQ(InFile(failed).state, StoredState::Pending) << "the write failed";
    EXPECT_EQ(InFile(failed).failures, 1);
    EXPECT_EQ(InFile(failed).attempts, 1);
}

TEST_F(DurableLedger, AStopKeepsWhatWasNotSentAndInterruptsWhatWas) {
    const int sent = FromSocket(1);
    const int pending = FromSocket(2);
    const int marked = FromSocket(3);
    const int fromConfig = ledger->Open(Command(4), "direct", kConfigurationSource);
    care->Schedule(Command(4), fromConfig, clock.Now() + TimeSpan(60));
    Send(sent);
    care->BetweenSteps(clock.Now());
    // Its frame was taken to go out when the channel stopped: the pass never marked it.
    const auto frame = qvr::link::BuildLinkFrame(qvr::link::TextAddress(kPhone), {0x01, 3});
    care->BeforeWrite(frame.data(), frame.size());
    Stop();

    std::string error;
    file = Opened(LedgerDatabase::Open(path), error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(InFile(sent).outcome, "interrupted");
    EXPECT_EQ(InFile(sent).attempts, 1);
    EXPECT_EQ(InFile(marked).outcome, "interrupted");
    EXPECT_EQ(InFile(pending).state, StoredState::Pending) << "kept for the next start";
    EXPECT_EQ(InFile(fromConfig).outcome, "still pending")
        << "the configuration opens its commands anew";
    StoreRecovery r;
    ASSERT_TRUE(file->Recover(clock.Now(), r).ok());
    ASSERT_EQ(r.pending.size(), 1u);
    EXPECT_EQ(r.pending[0].id, pending);
    EXPECT_TRUE(r.interrupted.empty()) << "the stop settled them already";
}

TEST_F(DurableLedger, AStopWithoutAFileSettlesTheSentOneAsInterruptedAndTheRestAsPending) {
    const int sent = FromSocket(1);
    const int pending = FromSocket(2);
    Send(sent);
    care->BetweenSteps(clock.Now());
    care->Drain(clock.Now(), false);
    EXPECT_EQ(ledger->Get(sent).outcome, CommandOutcome::Interrupted);
    EXPECT_EQ(ledger->Get(pending).outcome, CommandOutcome::StillPending);
    EXPECT_FALSE(ledger->Get(pending).keptForNextStart);
}

TEST_F(DurableLedger, CommandsOfAnEarlierRunAreFoundAndTheIdsGoOn) {
    const int first = FromSocket(1);
    Send(first);
    care->BetweenSteps(clock.Now());
    care->NoteAnswer(kRtu);
    care->BetweenSteps(clock.Now());
    Stop();
    Start();
    const LedgerEntry old = ledger->Get(first);
    EXPECT_EQ(old.id, first);
    EXPECT_EQ(old.outcome, CommandOutcome::Answered);
    EXPECT_EQ(old.source, kSocket);
    EXPECT_EQ(old.sendCount, 1);
    EXPECT_EQ(ledger->Get(first + 1).id, 0);
    EXPECT_EQ(FromSocket(2), first + 1);
}

TEST_F(DurableLedger, OutcomesTheBrokerHasNotHadAreOfferedAgainAfterARestart) {
    const int a = FromSocket(1);
    const int b = FromSocket(2);
    const int open = FromSocket(3);
    EXPECT_EQ(care->Cancel(a, clock.Now()), ChannelCommands::CancelResult::Cancelled);
    EXPECT_EQ(care->Cancel(b, clock.Now()), ChannelCommands::CancelResult::Cancelled);
    ledger->MarkDelivered(a);
    ledger->MarkDelivered(open);  // no outcome yet: nothing to mark
    Stop(false);
    Start();
    const auto undelivered = ledger->UndeliveredOutcomes();
    ASSERT_EQ(undelivered.size(), 2u);
    EXPECT_EQ(undelivered[0].id, b);
    EXPECT_EQ(undelivered[0].outcome, CommandOutcome::Cancelled);
    EXPECT_EQ(undelivered[1].id, open) << "settled still pending by the stop without a file";
    CommandLedger memoryOnly;
    EXPECT_TRUE(memoryOnly.UndeliveredOutcomes().empty());
}

// A broker may deliver a command twice, also across a restart: its ref finds the first one
// for ten minutes, in this run and in the file, and after that it is a new command.
TEST_F(DurableLedger, ARefNamesItsCommandForTenMinutesAcrossARestart) {
    const int first = ledger->Open(Command(1), "direct", "broker", nullptr, "job-1");
    ASSERT_NE(first, 0);
    EXPECT_EQ(InFile(first).ref, "job-1");
    clock.Step(kRefWindowSecs - 1);
    EXPECT_EQ(ledger->FindRecentRef("job-1", clock.Now()), first);
    EXPECT_EQ(ledger->FindRecentRef("job-2", clock.Now()), 0);
    EXPECT_EQ(ledger->FindRecentRef("", clock.Now()), 0);
    EXPECT_EQ(ledger->Get(first).ref, "job-1");
    Stop();
    Start();
    EXPECT_EQ(ledger->FindRecentRef("job-1", clock.Now()), first);
    EXPECT_EQ(ledger->Get(first).ref, "job-1");
    clock.Step(1);
    EXPECT_EQ(ledger->FindRecentRef("job-1", clock.Now()), 0);
    // Taken again after the window: a new command, and from then on the ref names that one.
    const int second = ledger->Open(Command(2), "direct", "broker", nullptr, "job-1");
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(ledger->FindRecentRef("job-1", clock.Now()), second);
}

// Memory keeps a few settled commands; the file keeps them all for keep_days, and a look-up
// of one that left memory, or of its ref, is answered from the file.
TEST_F(DurableLedger, CommandsThatLeftMemoryAreLookedUpInTheFile) {
    ledger->SetKeptInMemory(2);
    std::vector<int> ids;
    for (std::uint8_t tag = 1; tag <= 5; ++tag) {
        ids.push_back(
            ledger->Open(Command(tag), "direct", "broker", nullptr, "job-" + std::to_string(tag)));
        care->EnterNow(Command(tag), ids.back(), clock.Now());
    }
    Send(ids[4]);
    care->BetweenSteps(clock.Now());
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(care->Cancel(ids[static_cast<std::size_t>(i)], clock.Now()),
                  ChannelCommands::CancelResult::Cancelled);
    }
    EXPECT_EQ(ledger->SettledInMemory(), 2u);
    EXPECT_EQ(ledger->RefsInMemory(), 2u);
    EXPECT_EQ(stored->Following(), 1u) << "the store follows the one open command only";

    LedgerEntry e;
    ASSERT_EQ(ledger->Lookup(ids[0], e), LedgerLookup::Found);
    EXPECT_EQ(e.id, ids[0]);
    EXPECT_EQ(e.outcome, CommandOutcome::Cancelled);
    EXPECT_EQ(e.ref, "job-1");
    EXPECT_EQ(ledger->Get(ids[4]).state, CommandState::Sent) << "the open one, from memory";
    EXPECT_EQ(ledger->FindRecentRef("job-1", clock.Now()), ids[0])
        << "a ref that left memory is found in the file";
    EXPECT_EQ(ledger->Lookup(ids[4] + 1, e), LedgerLookup::Unknown);
}

// Submitters and channels write at once: their new commands and marks share transactions,
// and each one is in the file, as it was told, when its call returns.
TEST_F(DurableLedger, ConcurrentSubmittersAndMarksAreEachInTheFileWhenTheyReturn) {
    constexpr int kThreads = 8, kEach = 20;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    std::vector<std::vector<int>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int id =
                    ledger->Open(Command(static_cast<std::uint8_t>(i)), "direct", kSocket);
                if (id == 0 || !file->Find(id)) {
                    ++wrong;
                    return;
                }
                ids[static_cast<std::size_t>(t)].push_back(id);
                if (!ledger->MarkSending(id, 1) || file->Find(id)->state != StoredState::Sending) {
                    ++wrong;
                    return;
                }
                ledger->MarkSent(id, clock.Now(), 1);
                ledger->Settle(id, CommandOutcome::Answered, clock.Now(), 1);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    std::set<int> all;
    for (const auto& v : ids) {
        all.insert(v.begin(), v.end());
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*all.rbegin() - *all.begin() + 1, kThreads * kEach) << "no id left out";
    const StoreSummary sum = file->Summarize();
    EXPECT_EQ(sum.settled, kThreads * kEach);
    EXPECT_EQ(sum.outcomes.at("answered"), kThreads * kEach);
    EXPECT_TRUE(ledger->OpenEntries().empty());
    EXPECT_EQ(stored->Following(), 0u);
}

// The marks go to the ledger's writer in the order they came. "Sent" and a failed attempt
// are only queued: their channel goes on while the disk is still syncing. A "sending" mark
// is waited for, and once it returns the file holds it and every mark queued before it,
// in their order.
TEST_F(DurableLedger, MarksAreWrittenInOrderAndOnlyTheSendingMarkIsWaitedFor) {
    const int a = ledger->Open(Command(1), "direct", kSocket);
    const int b = ledger->Open(Command(2), "direct", kSocket);
    ASSERT_TRUE(a > 0 && b > 0);
    ASSERT_TRUE(ledger->MarkSending(a, 1));
    const DateTime sentAt = clock.Now();

    HoldSyncs(true);
    std::future<void> queued = std::async(std::launch::async, [&] {
        ledger->MarkSent(a, sentAt, 1);
        ledger->RecordFailure(a);  // then its attempt failed: pending again, one failure
    });
    const bool queuedReturned =
        queued.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::future<bool> sending =
        std::async(std::launch::async, [&] { return ledger->MarkSending(b, 1); });
    const bool sendingReturned =
        sending.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    HoldSyncs(false);
    EXPECT_TRUE(queuedReturned) << "a channel waited for the disk to sync its sent mark";
    EXPECT_FALSE(sendingReturned) << "a sending mark was not waited for";
    queued.get();
    ASSERT_TRUE(sending.get());

    // Read without waiting for the writer: what the sending mark's return promises.
    const std::optional<StoredCommand> first = file->Find(a);
    const std::optional<StoredCommand> second = file->Find(b);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->state, StoredState::Pending) << "the failure is on top of the sent mark";
    EXPECT_EQ(first->attempts, 1);
    EXPECT_EQ(first->failures, 1);
    EXPECT_EQ(first->sentAt, sentAt);
    EXPECT_EQ(second->state, StoredState::Sending);
    EXPECT_EQ(second->attempts, 1);
}

// The writer is a thread the system's tools show by name, for as long as its ledger is open.
TEST_F(DurableLedger, TheWriterIsAThreadNamedLedger) {
    const auto writers = [] {
        int n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            n += name == "ledger" ? 1 : 0;
        }
        return n;
    };
    // It names itself as it starts, a moment after its ledger was made.
    for (int i = 0; i < 200 && writers() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(writers(), 1);
    Stop();
    EXPECT_EQ(writers(), 0) << "the writer outlived its ledger";
}

TEST_F(DurableLedger, WhatTheFileCannotTakeIsRefusedOrWrittenLater) {
    const int id = FromSocket(1);
    Send(id);
    care->BetweenSteps(clock.Now());

    FailWrites(SQLITE_FULL);
    std::string error;
    EXPECT_EQ(ledger->Open(Command(2), "direct", kSocket, &error), 0) << "refused, not taken";
    EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
    // The answer comes while the disk is full: the outcome waits to be written.
    care->NoteAnswer(kRtu);
    care->BetweenSteps(clock.Now());
    EXPECT_EQ(ledger->Get(id).outcome, CommandOutcome::Answered);
    EXPECT_EQ(InFile(id).state, StoredState::Sent);
    EXPECT_EQ(stored->Retry(), 1u);

    FailWrites(0);
    EXPECT_EQ(stored->Retry(), 0u);
    EXPECT_EQ(InFile(id).outcome, "answered");
    const int next = FromSocket(3);
    EXPECT_EQ(next, id + 1) << "the refused command used no id";
    EXPECT_EQ(file->Summarize().commands, 2);
}

// An outcome the file cannot take yet is told when it is written, by the next write that gets
// through (another command's mark, here) or by the retry of the main loop.
TEST_F(DurableLedger, AnOutcomeIsToldOnlyOnceTheFileHoldsIt) {
    care.reset();
    ledger = std::make_unique<CommandLedger>(&bus, stored.get());
    ledger->SetFirstId(static_cast<int>(file->NextId()));
    care = std::make_unique<ChannelCommands>(channel, *ledger, status, kReplyTimeout);
    const auto outcomes = bus.Subscribe(static_cast<EventKinds>(EventKind::Outcome));
    const int a = FromSocket(1);
    const int b = FromSocket(2);
    const int c = FromSocket(3);
    Send(a);
    care->BetweenSteps(clock.Now());

    FailWrites(SQLITE_IOERR_WRITE);
    care->NoteAnswer(kRtu);
    care->BetweenSteps(clock.Now());
    EXPECT_EQ(ledger->Get(a).outcome, CommandOutcome::Answered);
    EXPECT_EQ(InFile(a).state, StoredState::Sent);
    EXPECT_TRUE(outcomes->Take(10).empty()) << "told before the file held it";
    EXPECT_TRUE(ledger->OutcomeUnwritten(a));
    ledger->RetryWrites();
    EXPECT_TRUE(outcomes->Take(10).empty()) << "the retry failed too";

    FailWrites(0);
    Send(b);  // written, and a's outcome before it
    EXPECT_EQ(InFile(a).outcome, "answered");
    EXPECT_EQ(InFile(b).state, StoredState::Sending);
    care->BetweenSteps(clock.Now());
    std::vector<EventPtr> told = outcomes->Take(10);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(ledger->OutcomeUnwritten(a));
    EXPECT_NE(told[0]->json.find("\"id\":" + std::to_string(a)), std::string::npos);

    // Cancelled in an outage: told by the retry once the file takes it.
    FailWrites(SQLITE_FULL);
    EXPECT_EQ(care->Cancel(c, clock.Now()), ChannelCommands::CancelResult::Cancelled);
    EXPECT_TRUE(outcomes->Take(10).empty());
    FailWrites(0);
    ledger->RetryWrites();
    EXPECT_EQ(InFile(c).outcome, "cancelled");
    told = outcomes->Take(10);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0]->json.find("\"outcome\":\"cancelled\""), std::string::npos);
    EXPECT_EQ(stored->Retry(), 0u);
}

// A cancel is answered "cancelled" only once the file keeps it: while the file takes no
// writes the command stays pending and the client is told so, and a cancel whose own write
// failed says that it is not kept yet.
TEST_F(DurableLedger, ACancelIsAnsweredOnlyWhenTheFileKeepsIt) {
    RunnerConfig config;
    ChannelConfig ch;
    ch.name = "direct";
    ch.port = 1;
    config.channels.push_back(ch);
    RtuConfig rtu;
    rtu.id = kRtu;
    rtu.address = 0x0107;
    rtu.callset = "GPRS_SERIAL(COM1)";
    config.rtus.push_back(rtu);
    channel.m_nPort = 1;
    channel.m_strType = "GPRS_SERIAL";
    CommandService control(config, {{&channel, care.get(), &status, 1, "/dev/ttyS0"}}, *ledger,
                           nullptr, [](const Text&) { return true; });
    const int a = FromSocket(1);
    const int b = FromSocket(2);

    // An outage the file already reports: nothing is taken off the channel.
    FailWrites(SQLITE_FULL);
    EXPECT_EQ(FromSocket(3), 0) << "a write that fails, and begins the outage";
    ASSERT_FALSE(ledger->Writable());
    const std::string refused = control.Cancel(a, kSocket).error();
    EXPECT_NE(refused.find("is not cancelled: the ledger file cannot be written now"),
              std::string::npos)
        << refused;
    EXPECT_NE(Of(a), nullptr) << "still in its channel's pending list";
    EXPECT_EQ(ledger->Get(a).outcome, CommandOutcome::Open);

    // The file writes again: the cancel is kept and answered.
    FailWrites(0);
    ledger->RetryWrites();
    ASSERT_TRUE(ledger->Writable());
    EXPECT_EQ(control.Cancel(a, kSocket).error(), "");
    EXPECT_EQ(InFile(a).outcome, "cancelled");

    // The file fails at the cancel's own write: not answered as kept.
    FailWrites(SQLITE_IOERR_WRITE);
    const std::string unkept = control.Cancel(b, kSocket).error();
    EXPECT_NE(unkept.find("could not keep the cancel"), std::string::npos) << unkept;
    EXPECT_TRUE(ledger->OutcomeUnwritten(b));
    FailWrites(0);
    ledger->RetryWrites();
    EXPECT_EQ(InFile(b).outcome, "cancelled");
}

// A "sending" mark the file cannot take holds the frame back: nothing goes out, no attempt
// and no failure is counted, and the command is sent once the file takes writes again.
TEST_F(DurableLedger, AFrameWhoseMarkCannotBeKeptIsHeldUntilTheFileWritesAgain) {
    std::vector<std::string> reports;
    file->SetOutageReport([&](const std::string& line) { reports.push_back(line); });
    const int id = FromSocket(1);
    FailWrites(SQLITE_FULL);
    Send(id);
    EXPECT_EQ(framesOnTheLine, 0);
    EXPECT_EQ(status.failed, 0u);
    care->BetweenSteps(clock.Now());
    EXPECT_EQ(Of(id)->m_nSendCount, 0);
    EXPECT_NE(Of(id)->m_nState, kCommandStateSent);
    EXPECT_EQ(ledger->Get(id).failures, 0);
    EXPECT_EQ(InFile(id).state, StoredState::Pending);
    Send(id);  // tried again while the disk is still full: held again
    EXPECT_EQ(framesOnTheLine, 0);
    ledger->RetryWrites();  // its probe finds the disk still full
    EXPECT_FALSE(ledger->Writable());
    care->BetweenSteps(clock.Now());
    EXPECT_NE(Of(id)->m_nState, 0);

    FailWrites(0);
    care->BetweenSteps(clock.Now());
    EXPECT_NE(Of(id)->m_nState, 0) << "nothing told it the file writes again yet";
    ledger->RetryWrites();  // the main loop's: its probe ends the outage
    EXPECT_TRUE(ledger->Writable());
    care->BetweenSteps(clock.Now());
    EXPECT_EQ(Of(id)->m_nState, 0) << "pending again";
    EXPECT_EQ(Of(id)->m_nSendCount, 0);
    Send(id);
    EXPECT_EQ(framesOnTheLine, 1);
    EXPECT_EQ(InFile(id).state, StoredState::Sending);
    EXPECT_EQ(InFile(id).attempts, 1);
    care->BetweenSteps(clock.Now());
    EXPECT_EQ(InFile(id).state, StoredState::Sent);
    EXPECT_EQ(ledger->Get(id).failures, 0);
    // One line when the outage began, one when it ended, however often the frame was held.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("commands are refused"), std::string::npos) << reports[0];
    EXPECT_EQ(reports[1], "ledger " + path + ": written again");
}

// The runner killed while a frame was held: the command was never on the line, so the next
// start takes it back as pending and it goes out once; no frame twice.
TEST_F(DurableLedger, AKillWhileAFrameIsHeldSendsItOnceAfterTheRestart) {
    Stop();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        Start();
        const int id = FromSocket(1);
        FailWrites(SQLITE_FULL);
        Send(id);
        const int report[2] = {id, framesOnTheLine};
        if (write(pipeFds[1], report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
            _exit(3);
        }
        raise(SIGKILL);
        _exit(4);
    }
    close(pipeFds[1]);
    int report[2] = {0, -1};
    ASSERT_EQ(read(pipeFds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(pipeFds[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
    EXPECT_EQ(report[1], 0) << "a frame went out without its mark";

    Start();
    StoreRecovery r;
    ASSERT_TRUE(file->Recover(clock.Now(), r).ok());
    EXPECT_TRUE(r.interrupted.empty());
    ASSERT_EQ(r.pending.size(), 1u);
    EXPECT_EQ(r.pending[0].id, report[0]);
    ledger->Restore(EntryOfStored(r.pending[0]));
    care->EnterNow(CommandOfStored(r.pending[0]), report[0], clock.Now());
    Send(report[0]);
    EXPECT_EQ(framesOnTheLine, 1);
    EXPECT_EQ(InFile(report[0]).state, StoredState::Sending);
}

}  // namespace
