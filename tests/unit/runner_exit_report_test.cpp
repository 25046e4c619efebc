// The at-exit report: the settled commands counted by outcome in one line however many there
// were, each unsettled one (and each outcome the file did not take) on a line of its own, and
// unsettled ones that left memory counted rather than lost.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/RunnerConfig.h"
#include "ledger/CommandLedger.h"
#include "ledger/ExitReport.h"

using namespace qvr::runner;

namespace {

// Checks the report's lines by two routes: two tests fill a CommandLedger and hand it over, the
// last gives ExitReportLines the counts, the held entries and the unwritten ids directly. In the
// ledger tests a command goes through Open and then either Settle or MarkQueued and
// KeepForNextStart. Open numbers the commands from 1 in each ledger, and the expected text relies
// on those ids. SetKeptInMemory is set low so that settled entries leave memory and the report has
// to fall back on counts.
constexpr char kSource[] = "control socket (uid 1000, gid 1000, pid 42)";

CommandConfig CommandFor(int rtu) {
    CommandConfig c;
    c.rtu = rtu;
    return c;
}

// The state is Settled even when the outcome passed is Open, as in one case below, so the word
// "open" expected there comes from the outcome. sendCount becomes the number of attempts in the
// line.
LedgerEntry Settled(int id, CommandOutcome outcome, int sendCount = 1) {
    LedgerEntry e;
    e.id = id;
    e.rtu = 7;
    e.channel = "direct";
    e.outcome = outcome;
    e.state = CommandState::Settled;
    e.sendCount = sendCount;
    return e;
}

}  // namespace

TEST(ExitReport, CountsTheSettledAndListsEachUnsettledOne) {
    CommandLedger ledger;
    // Only 5 of the 103 commands opened below stay within the bound, yet all 100 settled ones must
    // be in the total.
    ledger.SetKeptInMemory(5);
    const DateTime now = DateTime::Now();
    const struct {
        CommandOutcome outcome;
        int count;
    } settled[] = {
        {CommandOutcome::Answered, 60},
        {CommandOutcome::Unanswered, 30},
        {CommandOutcome::Cancelled, 9},
        {CommandOutcome::RemovedEmpty, 1},
    };
    for (const auto& s : settled) {
        for (int i = 0; i < s.count; ++i) {
            // The counts add up to 60 + 30 + 9 + 1 = 100, so these commands take ids 1 to 100 and
            // the three opened afterwards are 101 to 103.
            const int id = ledger.Open(CommandFor(7), "direct", kSource);
            ASSERT_TRUE(ledger.Settle(id, s.outcome, now, 1));
        }
    }
    const int interrupted = ledger.Open(CommandFor(7), "direct", kSource);
    const int neverDue = ledger.Open(CommandFor(8), "direct", kSource);
    const int keptForNext = ledger.Open(CommandFor(9), "direct", kSource);
    ledger.MarkQueued(keptForNext, now);
    ASSERT_TRUE(ledger.Settle(interrupted, CommandOutcome::Interrupted, now, 1));
    ASSERT_TRUE(ledger.Settle(neverDue, CommandOutcome::StillPending, now, 0));
    // Two commands end as still pending by different routes and read differently: 102 is settled
    // as StillPending, so "its time had not come", while 103 was queued and is kept for the next
    // start.
    ledger.KeepForNextStart(keptForNext, now);

    // The outcomes in the total have an order of their own, neither that of settling nor that of
    // size: the 1 removed empty comes before the 9 cancelled.
    EXPECT_EQ(ExitReportLines(ledger),
              (std::vector<std::string>{
                  "100 command(s) settled: 60 answered, 30 unanswered, 1 removed empty, 9 "
                  "cancelled",
                  "command 101 (RTU 7, channel direct): interrupted, 1 attempt(s), 0 failed",
                  "command 102 (RTU 8, channel direct): still pending (its time had not come), 0 "
                  "attempt(s), 0 failed",
                  "command 103 (RTU 9, channel direct): still pending (kept in the ledger file for "
                  "the next start), 0 attempt(s), 0 failed",
              }))
        << "the settled ones that left memory are counted too";
}

TEST(ExitReport, UnsettledOnesPastTheBoundAreCountedNotDropped) {
    CommandLedger ledger;
    // With room for one, the last command settled, id 4, is still held and gets its own line; the
    // three settled before it are only counted.
    ledger.SetKeptInMemory(1);
    const DateTime now = DateTime::Now();
    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(ledger.Open(CommandFor(7), "direct", kSource));
    }
    ASSERT_TRUE(ledger.Settle(ids[0], CommandOutcome::Interrupted, now, 1));
    ASSERT_TRUE(ledger.Settle(ids[1], CommandOutcome::StillPending, now, 0));
    ASSERT_TRUE(ledger.Settle(ids[2], CommandOutcome::StillPending, now, 0));
    ASSERT_TRUE(ledger.Settle(ids[3], CommandOutcome::StillPending, now, 0));

    // Interrupted and still pending do not count as settled, hence 0. The 3 in the last line are
    // ids 2 and 3, still pending, and id 1, interrupted.
    EXPECT_EQ(ExitReportLines(ledger),
              (std::vector<std::string>{
                  "0 command(s) settled",
                  "command 4 (RTU 7, channel direct): still pending (its time had not come), 0 "
                  "attempt(s), 0 failed",
                  "3 more command(s) not settled and no longer held in memory, not listed: 2 "
                  "still pending, 1 interrupted",
              }));
}

TEST(ExitReport, AnOutcomeTheFileDidNotTakeIsListedAndNotCounted) {
    // counts holds the totals by outcome, held the entries still in memory, and unwritten the ids
    // whose outcome is not in the file. Held entries are not added to the counts: 2 answered and 1
    // given up with three entries held still makes 3.
    const struct {
        const char* what;
        std::map<CommandOutcome, std::size_t> counts;
        std::vector<LedgerEntry> held;
        std::set<int> unwritten;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing taken", {}, {}, {}, {"0 command(s) settled"}},
        {"an open command is listed as open",
         {},
         {Settled(3, CommandOutcome::Open, 0)},
         {},
         {"0 command(s) settled",
          "command 3 (RTU 7, channel direct): open, 0 attempt(s), 0 failed"}},
        {"settled ones held are only counted",
         {{CommandOutcome::Answered, 2}, {CommandOutcome::GivenUp, 1}},
         {Settled(1, CommandOutcome::Answered), Settled(2, CommandOutcome::GivenUp, 3),
          Settled(3, CommandOutcome::Answered)},
         {},
         {"3 command(s) settled: 2 answered, 1 given up"}},
        {"one not in the file",
         {{CommandOutcome::Answered, 2}, {CommandOutcome::Unanswered, 1}},
         {Settled(1, CommandOutcome::Answered), Settled(2, CommandOutcome::Unanswered),
          Settled(3, CommandOutcome::Answered)},
         {2},
         {"2 command(s) settled: 2 answered",
          "command 2 (RTU 7, channel direct): unanswered, 1 attempt(s), 0 failed (not in the "
          "ledger file, which could not be written: the next start finds the command as the "
          "file last held it)"}},
    };
    for (const auto& k : cases) {
        // In the last case id 2 is unwritten, so its outcome comes off the totals: 3 - 1 = 2
        // settled. Unanswered falls to 0 and disappears from the first line, and the command gets
        // a line of its own.
        EXPECT_EQ(ExitReportLines(k.counts, k.held, k.unwritten), k.expected) << k.what;
    }
}
