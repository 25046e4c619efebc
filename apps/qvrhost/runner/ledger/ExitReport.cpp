#include "ledger/ExitReport.h"

namespace qvr::runner {

namespace {

// The outcomes a command ends with for good; the others leave it for a later start or for the
// user to look at, and are listed one by one.
constexpr CommandOutcome kFinalOutcomes[] = {
    CommandOutcome::Answered,     CommandOutcome::Unanswered, CommandOutcome::GivenUp,
    CommandOutcome::RemovedEmpty, CommandOutcome::Cancelled,
};

bool IsFinal(CommandOutcome outcome) {
    for (const CommandOutcome o : kFinalOutcomes) {
        if (o == outcome) {
            return true;
        }
    }
    return false;
}

std::size_t CountOf(const std::map<CommandOutcome, std::size_t>& counts, CommandOutcome outcome) {
    const auto it = counts.find(outcome);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::vector<std::string> ExitReportLines(const std::map<CommandOutcome, std::size_t>& counts,
                                         const std::vector<LedgerEntry>& held,
                                         const std::set<int>& unwritten) {
    std::map<CommandOutcome, std::size_t> listed;
    std::vector<std::string> each;
    for (const LedgerEntry& e : held) {
        const bool notInFile = unwritten.count(e.id) > 0;
        if (IsFinal(e.outcome) && !notInFile) {
            continue;
        }
        ++listed[e.outcome];
        // An outcome the file never took is not one the next start will know.
        each.push_back(DescribeOutcome(e) +
                       (notInFile ? " (not in the ledger file, which could not be written: the "
                                    "next start finds the command as the file last held it)"
                                  : ""));
    }

    // "2003 command(s) settled: 2000 answered, 3 unanswered": a final outcome listed above
    // (not in the file) is not counted again.
    std::size_t total = 0;
    std::string byOutcome;
    for (const CommandOutcome o : kFinalOutcomes) {
        const std::size_t given = CountOf(counts, o);
        const std::size_t shown = CountOf(listed, o);
        const std::size_t n = given > shown ? given - shown : 0;
        if (n == 0) {
            continue;
        }
        total += n;
        byOutcome += (byOutcome.empty() ? ": " : ", ") + std::to_string(n) + " " + OutcomeName(o);
    }
    std::vector<std::string> lines;
    lines.push_back(std::to_string(total) + " command(s) settled" + byOutcome);
    lines.insert(lines.end(), each.begin(), each.end());

    // Unsettled ones that left memory before the stop (more of them than [ledger]
    // keep_in_memory) are counted, so that none goes unmentioned.
    std::size_t unlisted = 0;
    std::string byState;
    for (const CommandOutcome o : {CommandOutcome::StillPending, CommandOutcome::Interrupted}) {
        const std::size_t given = CountOf(counts, o);
        const std::size_t shown = CountOf(listed, o);
        if (given > shown) {
            unlisted += given - shown;
            byState += (byState.empty() ? ": " : ", ") + std::to_string(given - shown) + " " +
                       OutcomeName(o);
        }
    }
    if (unlisted > 0) {
        lines.push_back(std::to_string(unlisted) +
                        " more command(s) not settled and no longer held in memory, not listed" +
                        byState);
    }
    return lines;
}

std::vector<std::string> ExitReportLines(const CommandLedger& ledger) {
    // At a stop nothing settles any more, so the two reads agree.
    const std::map<CommandOutcome, std::size_t> counts = ledger.OutcomeCounts();
    const std::vector<LedgerEntry> held = ledger.Entries();
    std::set<int> unwritten;
    for (const LedgerEntry& e : held) {
        if (ledger.OutcomeUnwritten(e.id)) {
            unwritten.insert(e.id);
        }
    }
    return ExitReportLines(counts, held, unwritten);
}

}  // namespace qvr::runner
