/*
 * Totals a ledger's commands from two prepared statements and words those totals, or the reason
 * for a refusal, as one line of text. DescribeLedgerFile checks the path first, then reads the id
 * mark beside the ledger, and from both picks one of three ways: a missing or empty file is told
 * without opening a database, one held by a running runner is summed up over a read-only
 * connection, and any other goes through Inspect. The last two end in DescribeSummary. Each failed
 * step returns its reason at once, so later steps can rely on the earlier ones.
 */
#include "ledger/LedgerSummary.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "ledger/LedgerDatabase.h"
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIdMark.h"
#include "ledger/LedgerSchema.h"
#include "ledger/LedgerSql.h"

namespace qvr::runner {

// Both statements run under one hold of the mutex, since they are shared members of the database
// object. The inner block ends the use of the first before the second begins.
StoreSummary LedgerDatabase::Summarize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    StoreSummary sum;
    {
        sql::Use s(m_stmt->states);
        while (sqlite3_step(*s) == SQLITE_ROW) {
            const StoredState state = StoredStateNamed(sql::ColumnText(*s, 0));
            const std::int64_t n = sqlite3_column_int64(*s, 1);
            sum.commands += n;
            if (state == StoredState::Pending) {
                sum.pending += n;
            } else if (state == StoredState::Settled) {
                sum.settled += n;
            } else {
                // Any state other than pending and settled lands here, so the three counts add up
                // to commands.
                sum.inFlight += n;
            }
            const std::int64_t first = sqlite3_column_int64(*s, 2);
            const std::int64_t last = sqlite3_column_int64(*s, 3);
            // Zero means no row seen yet, so the first row sets it. With rows spanning 5 to 9 and
            // 2 to 7, firstId goes 5, then 2, while lastId stays 9.
            if (sum.firstId == 0 || first < sum.firstId) {
                sum.firstId = first;
            }
            sum.lastId = std::max(sum.lastId, last);
        }
    }
    sql::Use s(m_stmt->outcomes);
    while (sqlite3_step(*s) == SQLITE_ROW) {
        sum.outcomes[sql::ColumnText(*s, 0)] = sqlite3_column_int64(*s, 1);
        const DateTime oldest = sql::ColumnTime(*s, 2);
        if (sum.oldestSettled == DateTime() || oldest < sum.oldestSettled) {
            sum.oldestSettled = oldest;
        }
        sum.undelivered += sqlite3_column_int64(*s, 3);
    }
    return sum;
}

Result<std::string> DescribeLedgerFile(const std::string& named) {
    if (named.empty()) {
        return std::string("ledger: in memory only (nothing of it survives a restart)");
    }
    Result<LedgerPathFound> checked = CheckLedgerPath(named);
    if (!checked) {
        return Failure{checked.error()};
    }
    const std::string path = LedgerFileOf(named);
    // For a link the target is checked as well, and its findings replace the link's, so that found
    // and the names from LedgerFilesOf speak of the same path.
    if (path != named) {
        checked = CheckLedgerPath(path);
        if (!checked) {
            return Failure{checked.error()};
        }
    }
    const LedgerPathFound found = checked.value();
    const LedgerFileNames files = LedgerFilesOf(path);
    LedgerIdState mark;
    bool running = false;
    if (found.idsBeside) {
        const Result<std::unique_ptr<LedgerIdMark>> ids = LedgerIdMark::OpenToRead(files.ids);
        if (!ids) {
            return Failure{ids.error()};
        }
        const Result<LedgerIdState> read = ids.value()->Read();
        if (!read) {
            return Failure{read.error()};
        }
        mark = read.value();
        running = ids.value()->HeldByRunner();
    }
    // With 41 ids given this reads ", its ids going on after 41"; with none it adds nothing.
    const std::string idsGoOn =
        mark.given > 0 ? ", its ids going on after " + std::to_string(mark.given) : "";
    if (!found.exists || found.empty) {
        // A mark still open that no runner holds contradicts a missing or empty ledger, so this is
        // refused instead of being told as a fresh start.
        if (mark.open && !running) {
            return Failure{LedgerGoneWhileOpen(files)};
        }
        return "ledger " + path + ": " +
               (found.exists ? "empty (made a ledger at the first start" + idsGoOn + ")"
                             : "not there yet (made at the first start" + idsGoOn + ")");
    }
    if (running) {
        // Its runner writes it: looked at through SQLite, read-only, beside that runner.
        const Result<std::unique_ptr<LedgerDatabase>> store = LedgerDatabase::OpenReadOnly(path);
        if (!store) {
            return Failure{store.error()};
        }
        return DescribeSummary(path, store.value()->Summarize()) + " (in use by a running qvrhost)";
    }
    // No runner holds the ledger from here on. An open mark then needs the write-ahead log beside
    // the file, and this is settled before Inspect looks at it.
    if (mark.open && !found.walBeside) {
        return Failure{LedgerWalMissing(files)};
    }
    bool diskFault = false;
    const Result<LedgerDatabase::Inspection> seen =
        LedgerDatabase::Inspect(path, found.walBeside, true, diskFault);
    if (!seen) {
        return Failure{seen.error()};
    }
    // The mark may be one id ahead of the file, not more: with 41 as the highest stored id, 42
    // given passes and 43 is refused.
    if (mark.given > seen->highest + 1) {
        return Failure{LedgerIdsAhead(files, mark.given, seen->highest)};
    }
    return DescribeSummary(path, seen->summary);
}

std::string DescribeSummary(const std::string& path, const StoreSummary& sum) {
    std::string s = "ledger " + path + ": " + std::to_string(sum.commands) + " command(s)";
    if (sum.commands == 0) {
        return s;
    }
    s += " (ids " + std::to_string(sum.firstId) + " to " + std::to_string(sum.lastId) +
         "): " + std::to_string(sum.pending) + " pending, " + std::to_string(sum.inFlight) +
         " sent and not settled (interrupted at the next start), " + std::to_string(sum.settled) +
         " settled";
    if (!sum.outcomes.empty()) {
        s += " (";
        // Empty before the first outcome and a comma afterwards, which gives "(a 3, b 1)"; the map
        // keeps them sorted by name.
        const char* sep = "";
        for (const auto& [outcome, n] : sum.outcomes) {
            s += sep + outcome + " " + std::to_string(n);
            sep = ", ";
        }
        s += ")";
    }
    s += "; " + std::to_string(sum.undelivered) + " outcome(s) not yet delivered to the broker";
    if (sum.settled > 0) {
        s += "; oldest settled " + sum.oldestSettled.Format();
    }
    return s;
}

}  // namespace qvr::runner
