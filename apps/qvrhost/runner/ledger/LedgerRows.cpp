// The store's rows: new commands and their progress (committed in groups), settlements,
// deliveries, pruning, the recovery at the start, and the look-ups.
#include <sqlite3.h>

#include <algorithm>

#include "ledger/LedgerDatabase.h"
#include "ledger/LedgerSchema.h"
#include "ledger/LedgerSql.h"

namespace qvr::runner {

using sql::BindBlob;
using sql::BindText;
using sql::Use;

// Hands one change to the group and returns the result CommitChanges left in it. The batch holds a
// pointer to the local change, which therefore has to outlive the commit. On success the command
// has its id and the state Pending; when refused, it is left as it came.
StoreResult LedgerDatabase::Insert(StoredCommand& c) {
    Change change;
    change.command = &c;
    m_group.Submit(change, [this](const std::vector<Change*>& batch) { CommitChanges(batch); });
    return change.result;
}

// Commits all the commands in one transaction without going through the group. changes gets its
// full size at once and does not grow, which keeps the pointers in batch valid. The results are in
// the order of the commands: a row refused for its id fails alone, while any other fault fails
// them all.
std::vector<StoreResult> LedgerDatabase::InsertAll(std::vector<StoredCommand>& commands) {
    std::vector<Change> changes(commands.size());
    std::vector<Change*> batch;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        changes[i].command = &commands[i];
        batch.push_back(&changes[i]);
    }
    CommitChanges(batch);
    std::vector<StoreResult> results;
    for (const Change& c : changes) {
        results.push_back(c.result);
    }
    return results;
}

StoreResult LedgerDatabase::Progress(std::int64_t id, StoredState state, int attempts, int failures,
                                     DateTime sentAt) {
    // Settling needs an outcome and a time, which this call does not take. Let through, the mark
    // would reach the settle statement in ApplyLocked with neither of them set.
    if (state == StoredState::Settled) {
        return {StoreResult::Failed,
                "ledger " + m_path + ": a command is settled with its outcome"};
    }
    Change change;
    change.id = id;
    change.mark.id = id;
    change.mark.state = state;
    change.mark.attempts = attempts;
    change.mark.failures = failures;
    change.mark.sentAt = sentAt;
    m_group.Submit(change, [this](const std::vector<Change*>& batch) { CommitChanges(batch); });
    return change.result;
}

// Writes many marks through the group and returns their results in the same order. Unlike Progress
// it accepts settled marks, which carry their outcome with them.
std::vector<StoreResult> LedgerDatabase::WriteMarks(const std::vector<StoredMark>& marks) {
    std::vector<Change> changes(marks.size());
    std::vector<Change*> mine;
    mine.reserve(marks.size());
    for (std::size_t i = 0; i < marks.size(); ++i) {
        // ApplyLocked binds the id of the Change, not the one inside the mark, so it has to be set
        // here too.
        changes[i].id = marks[i].id;
        changes[i].mark = marks[i];
        mine.push_back(&changes[i]);
    }
    m_group.SubmitAll(std::move(mine),
                      [this](const std::vector<Change*>& batch) { CommitChanges(batch); });
    std::vector<StoreResult> results;
    results.reserve(changes.size());
    for (const Change& c : changes) {
        results.push_back(c.result);
    }
    return results;
}

// Writes a batch in one transaction under m_mutex and leaves a result in each change. The order is
// fixed: choose the ids, write the rows, commit, write the id mark, and only then hand ids to the
// callers' commands. A failed BEGIN or COMMIT, or a fault in one change, refuses the whole batch.
void LedgerDatabase::CommitChanges(const std::vector<Change*>& changes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto refuseAll = [&](const StoreResult& why) {
        for (Change* c : changes) {
            c->result = why;
        }
    };
    // The new commands' ids; the highest of them is marked as given once for the batch, outside
    // the log's reach, after the commit and before anyone is told one (see below).
    std::int64_t next = 0;
    std::int64_t highest = 0;
    bool asked = false;
    for (Change* c : changes) {
        if (!c->command) {
            continue;
        }
        // A command that brings an id keeps it; the others are numbered onwards. The file is asked
        // once, because the rows of this batch are not in it yet. If the file's next id is 10,
        // commands with ids 0, 15 and 0 get 10, 15 and 16.
        if (c->command->id <= 0) {
            if (!asked) {
                asked = true;
                const std::int64_t fromFile = NextIdLocked();
                if (fromFile <= 0) {
                    refuseAll(Fail("cannot record the command"));
                    return;
                }
                // An id brought by an earlier command of the batch may already be past the file's:
                // after a 15, next is 16 and a 10 from the file does not lower it.
                next = std::max(next, fromFile);
            }
            c->id = next;
        } else {
            c->id = c->command->id;
        }
        next = std::max(next, c->id + 1);
        highest = std::max(highest, c->id);
    }
    // IMMEDIATE takes SQLite's write lock at once, so a database busy with another writer is
    // noticed here, before a row is written.
    if (!Exec("BEGIN IMMEDIATE")) {
        refuseAll(Fail("cannot record the command"));
        return;
    }
    for (Change* c : changes) {
        bool fault = false;
        c->result = ApplyLocked(*c, fault);
        if (fault) {
            // Nothing of the batch is kept: every change in it is refused alike.
            const StoreResult failed = FailWith(c->result.error);
            Exec("ROLLBACK");
            refuseAll(failed);
            return;
        }
    }
    if (!Exec("COMMIT")) {
        // The reason is taken before the ROLLBACK, which would replace the connection's last
        // error.
        const StoreResult failed =
            FailWith(Reason(changes.size() == 1 && changes[0]->command
                                ? "cannot record the command"
                                : "cannot record the commands and their progress"));
        // On some errors, such as a full disk, SQLite may roll back by itself and is then in
        // autocommit mode again, where a ROLLBACK would only fail. After others, such as a busy
        // database, the transaction is still open and would make the next BEGIN fail.
        if (!sqlite3_get_autocommit(m_db)) {
            Exec("ROLLBACK");
        }
        refuseAll(failed);
        return;
    }
    // The mark follows the commit: ids of a batch cut short by a crash were told to no one, and
    // a later start takes the file's highest id as given either way. Marked before the commit,
    // a crash between the two would leave the mark ahead of the file by the whole batch, which
    // reads as a log that lost commands. A mark that cannot be written now is written with the
    // next batch; the commands are in the file all the same.
    if (m_files && highest > m_files->given && m_files->ids->Write({highest, true})) {
        // given moves only after the mark was written, so a failed write is tried again by the
        // next batch that brings a higher id.
        m_files->given = highest;
    }
    bool changed = false;
    // The callers' commands are touched only now that the rows are committed. A refused one keeps
    // its old id and state, even when the rest of the batch went in.
    for (Change* c : changes) {
        if (c->result.done() && c->command) {
            c->command->id = c->id;
            c->command->state = StoredState::Pending;
        }
        changed = changed || c->result.done();
    }
    // The file took a write: an outage is over.
    Succeeded(changed);
}

// Runs the statement of one change inside the transaction CommitChanges has open, with m_mutex
// held. A change with a command is an insert, a mark in the state Settled is a settlement, and any
// other mark is progress. fault tells the caller to roll everything back; it stays false when only
// this row is refused.
StoreResult LedgerDatabase::ApplyLocked(Change& change, bool& fault) {
    if (const StoredCommand* c = change.command) {
        Use s(m_stmt->insert);
        BindText(*s, 1, c->origin);
        BindText(*s, 2, c->ref);
        sqlite3_bind_int(*s, 3, c->rtu);
        BindText(*s, 4, c->channel);
        BindBlob(*s, 5, c->protocol);
        sqlite3_bind_int(*s, 6, c->kind);
        sqlite3_bind_int(*s, 7, c->param);
        BindBlob(*s, 8, c->phone);
        sqlite3_bind_int(*s, 9, c->exclusive ? 1 : 0);
        BindBlob(*s, 10, c->payload.data(), c->payload.size());
        BindBlob(*s, 11, c->desc);
        sqlite3_bind_int(*s, 12, c->attemptsAllowed);
        sqlite3_bind_int64(*s, 13, c->acceptedAt.SecondsSinceZero());
        sqlite3_bind_int64(*s, 14, c->dueAt.SecondsSinceZero());
        sqlite3_bind_int64(*s, 15, change.id);
        // On failure the low byte of the error code is compared, which is the primary code even
        // when SQLite reports an extended one: a primary key conflict is 1555, and 1555 & 0xff is
        // 19, SQLITE_CONSTRAINT.
        if (sqlite3_step(*s) != SQLITE_DONE) {
            // A refused row (an id in use) is undone alone; anything else fails the batch.
            fault = (sqlite3_errcode(m_db) & 0xff) != SQLITE_CONSTRAINT;
            return {StoreResult::Failed, Reason("cannot record the command")};
        }
        return {StoreResult::Done, {}};
    }
    const StoredMark& m = change.mark;
    if (m.state == StoredState::Settled) {
        Use s(m_stmt->settle);
        sqlite3_bind_int64(*s, 1, change.id);
        BindText(*s, 2, m.outcome);
        sqlite3_bind_int64(*s, 3, m.settledAt.SecondsSinceZero());
        sqlite3_bind_int(*s, 4, m.attempts);
        sqlite3_bind_int(*s, 5, m.failures);
        if (sqlite3_step(*s) != SQLITE_DONE) {
            fault = true;
            return {StoreResult::Failed, Reason("cannot record the command's outcome")};
        }
        // A statement that ran but matched no row is NoChange, not a fault, so the rest of the
        // batch still goes in.
        return {sqlite3_changes(m_db) > 0 ? StoreResult::Done : StoreResult::NoChange, {}};
    }
    Use s(m_stmt->progress);
    sqlite3_bind_int64(*s, 1, change.id);
    BindText(*s, 2, StoredStateName(m.state));
    sqlite3_bind_int(*s, 3, m.attempts);
    sqlite3_bind_int(*s, 4, m.failures);
    sqlite3_bind_int64(*s, 5, m.sentAt.SecondsSinceZero());
    if (sqlite3_step(*s) != SQLITE_DONE) {
        fault = true;
        return {StoreResult::Failed, Reason("cannot record the command's progress")};
    }
    return {sqlite3_changes(m_db) > 0 ? StoreResult::Done : StoreResult::NoChange, {}};
}

// Settles one command outside the group. No transaction is opened, so SQLite commits the statement
// by itself when the step ends. The parameters are bound in the same order as for the settled
// marks in ApplyLocked, which use the same statement; a change to its SQL has to be followed in
// both places.
StoreResult LedgerDatabase::Settle(std::int64_t id, const std::string& outcome, DateTime at,
                                   int attempts, int failures) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_stmt->settle);
    sqlite3_bind_int64(*s, 1, id);
    BindText(*s, 2, outcome);
    sqlite3_bind_int64(*s, 3, at.SecondsSinceZero());
    sqlite3_bind_int(*s, 4, attempts);
    sqlite3_bind_int(*s, 5, failures);
    if (sqlite3_step(*s) != SQLITE_DONE) {
        return Fail("cannot record the command's outcome");
    }
    return Succeeded(sqlite3_changes(m_db) > 0);
}

StoreResult LedgerDatabase::MarkDelivered(std::int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_stmt->delivered);
    sqlite3_bind_int64(*s, 1, id);
    if (sqlite3_step(*s) != SQLITE_DONE) {
        return Fail("cannot record the delivery of an outcome");
    }
    // An id that matches no row is no failure: the statement ran, and Succeeded is told that
    // nothing changed.
    return Succeeded(sqlite3_changes(m_db) > 0);
}

StoreResult LedgerDatabase::Prune(DateTime settledBefore, std::int64_t* removed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_stmt->prune);
    sqlite3_bind_int64(*s, 1, settledBefore.SecondsSinceZero());
    if (sqlite3_step(*s) != SQLITE_DONE) {
        return Fail("cannot remove old commands");
    }
    const int n = sqlite3_changes(m_db);
    // removed is written only after a successful deletion, where it may be 0; on a failure the
    // caller's value stays as it was.
    if (removed) {
        *removed = n;
    }
    return Succeeded(n > 0);
}

// Collects the rows of a statement whose parameters are already bound; the caller holds m_mutex.
// The loop ends at the first code that is not a row, and only SQLITE_DONE means that the list is
// complete. After an error midway the rows read so far are returned with ok false, so a caller
// that must tell an error from a short list passes ok.
std::vector<StoredCommand> LedgerDatabase::Select(sqlite3_stmt* statement, bool* ok) {
    std::vector<StoredCommand> out;
    Use s(statement);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        out.push_back(ReadCommandRow(*s));
    }
    if (ok) {
        *ok = rc == SQLITE_DONE;
    }
    return out;
}

// Reads the commands in flight and settles them as interrupted in one transaction, so that the
// list handed out matches what was settled. The pending and undelivered ones are read after the
// commit, still under the same lock.
StoreResult LedgerDatabase::Recover(DateTime now, StoreRecovery& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out = StoreRecovery{};
    if (!Exec("BEGIN IMMEDIATE")) {
        return Fail("cannot start recovering");
    }
    bool read = false;
    out.interrupted = Select(m_stmt->inFlight, &read);
    {
        Use s(m_stmt->interrupt);
        BindText(*s, 1, kOutcomeInterrupted);
        sqlite3_bind_int64(*s, 2, now.SecondsSinceZero());
        // The order of the tests matters: when the read failed, neither the settling nor the
        // COMMIT runs. The failure is put together before the ROLLBACK, and out is emptied so that
        // the caller sees no half recovery.
        if (!read || sqlite3_step(*s) != SQLITE_DONE || !Exec("COMMIT")) {
            StoreResult r = Fail("cannot settle the interrupted commands");
            Exec("ROLLBACK");
            out = StoreRecovery{};
            return r;
        }
    }
    // These copies were read before the update, so they are brought into line with what the file
    // now holds.
    for (StoredCommand& c : out.interrupted) {
        c.state = StoredState::Settled;
        c.outcome = kOutcomeInterrupted;
        c.settledAt = now;
    }
    bool pendingRead = false, undeliveredRead = false;
    out.pending = Select(m_stmt->pending, &pendingRead);
    out.undelivered = Select(m_stmt->undelivered, &undeliveredRead);
    if (!pendingRead || !undeliveredRead) {
        return {StoreResult::Failed, Reason("cannot read the pending commands")};
    }
    return Succeeded(!out.interrupted.empty());
}

std::int64_t LedgerDatabase::NextId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return NextIdLocked();
}

// Needs m_mutex held. Taking the higher of the two sources keeps ids from coming back when the
// file has lost rows: with 7 in the file and 9 in the mark the next is 10. A return of 0 is no id
// but a failed read, which CommitChanges tests for.
std::int64_t LedgerDatabase::NextIdLocked() {
    const std::int64_t highest = HighestInFile();
    if (highest < 0) {
        return 0;
    }
    return std::max(highest, m_files ? m_files->given : 0) + 1;
}

// The statement yields the next id, so one is taken off: 8 becomes 7, and 1 becomes 0, which still
// counts as a good read. Only -1 says that no row came back.
std::int64_t LedgerDatabase::HighestInFile() {
    Use s(m_stmt->nextId);
    return sqlite3_step(*s) == SQLITE_ROW ? sqlite3_column_int64(*s, 0) - 1 : -1;
}

std::optional<StoredCommand> LedgerDatabase::Find(std::int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bound ahead of the call because Select binds nothing itself; the lock covers both steps, as
    // the statement is shared.
    sqlite3_bind_int64(m_stmt->find, 1, id);
    std::vector<StoredCommand> found = Select(m_stmt->find);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

std::int64_t LedgerDatabase::FindRef(const std::string& ref, DateTime since) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_stmt->findRef);
    BindText(*s, 1, ref);
    sqlite3_bind_int64(*s, 2, since.SecondsSinceZero());
    // The id of the row found, or 0 when there is none; CommitChanges gives no command an id below
    // 1, so 0 cannot be mistaken for one.
    return sqlite3_step(*s) == SQLITE_ROW ? sqlite3_column_int64(*s, 0) : 0;
}

std::vector<StoredCommand> LedgerDatabase::Undelivered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Select(m_stmt->undelivered);
}

}  // namespace qvr::runner
