/*
 * Decides whether an SQLite file may serve as a ledger, creates a new one, and turns its rows into
 * StoredCommand values. CreateLedgerFile writes the table and the two header marks that
 * CheckLedgerIdentity later reads back, while CheckLedgerIntegrity looks at the pages themselves.
 * Selecting and reading hang together by position: the order of names in kColumns is the order of
 * the column numbers in ReadCommandRow. States are kept as text, so the words of the two state
 * functions must also agree with the table's CHECK.
 */
#include "ledger/LedgerSchema.h"

#include <sqlite3.h>

#include "ledger/LedgerSql.h"

namespace qvr::runner {

namespace {

// Marks the file as ours ("QVRL"), so that another program's database is not taken for one.
constexpr int kApplicationId = 0x5156524C;

// AUTOINCREMENT makes SQLite remember the highest id used even after its row is deleted, so an id
// is not handed out twice. Times start at 0 and the outcome at an empty text, which stand for "not
// yet". Each partial index holds just the rows that its WHERE names.
constexpr char kSchema[] = R"(
CREATE TABLE command (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    origin TEXT NOT NULL,
    ref TEXT NOT NULL DEFAULT '',
    rtu INTEGER NOT NULL,
    channel TEXT NOT NULL,
    protocol BLOB NOT NULL,
    kind INTEGER NOT NULL,
    param INTEGER NOT NULL,
    phone BLOB NOT NULL,
    exclusive INTEGER NOT NULL,
    payload BLOB NOT NULL,
    description BLOB NOT NULL,
    attempts_allowed INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'sending', 'sent', 'settled')),
    accepted_at INTEGER NOT NULL,
    due_at INTEGER NOT NULL,
    sent_at INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    failures INTEGER NOT NULL DEFAULT 0,
    outcome TEXT NOT NULL DEFAULT '',
    settled_at INTEGER NOT NULL DEFAULT 0,
    delivered INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX command_open ON command(state) WHERE state <> 'settled';
CREATE INDEX command_settled ON command(settled_at) WHERE state = 'settled';
CREATE INDEX command_undelivered ON command(id) WHERE state = 'settled' AND delivered = 0;
)";

// The position in this list is the column number in ReadCommandRow: id is 0, state is 13,
// delivered is 21. A name added in the middle shifts every number after it.
constexpr char kColumns[] =
    "id, origin, ref, rtu, channel, protocol, kind, param, phone, exclusive, payload, "
    "description, attempts_allowed, state, accepted_at, due_at, sent_at, attempts, failures, "
    "outcome, settled_at, delivered";

}  // namespace

// Ends without a semicolon, which CreateLedgerFile adds when it joins this to the rest of its
// script. Commands with an empty ref stay out of the index.
const char kLedgerRefIndex[] =
    "CREATE INDEX IF NOT EXISTS command_ref ON command(ref, accepted_at) WHERE ref <> ''";

// These words go into the state column, whose CHECK refuses any other spelling.
const char* StoredStateName(StoredState state) {
    switch (state) {
        case StoredState::Pending:
            return "pending";
        case StoredState::Sending:
            return "sending";
        case StoredState::Sent:
            return "sent";
        case StoredState::Settled:
            return "settled";
    }
    // Reached just for a value outside the enum; it gives a word that the CHECK accepts.
    return "pending";
}

// The reverse of StoredStateName. A text that matches none of the three tested words is read as
// Pending.
StoredState StoredStateNamed(const std::string& name) {
    if (name == "sending") {
        return StoredState::Sending;
    }
    if (name == "sent") {
        return StoredState::Sent;
    }
    if (name == "settled") {
        return StoredState::Settled;
    }
    return StoredState::Pending;
}

// The condition is pasted into the SQL as it is, so values belong in parameters such as ?1, not in
// the text.
std::string SelectCommandsWhere(const char* condition) {
    return std::string("SELECT ") + kColumns + " FROM command WHERE " + condition + " ORDER BY id";
}

// Expects a statement that stands on a row and was built by SelectCommandsWhere; with another
// column order the fields would be filled from the wrong columns without an error.
StoredCommand ReadCommandRow(sqlite3_stmt* s) {
    using sql::ColumnBytes;
    using sql::ColumnText;
    using sql::ColumnTime;
    StoredCommand c;
    c.id = sqlite3_column_int64(s, 0);
    c.origin = ColumnText(s, 1);
    c.ref = ColumnText(s, 2);
    c.rtu = sqlite3_column_int(s, 3);
    c.channel = ColumnText(s, 4);
    c.protocol = ColumnText(s, 5);
    c.kind = sqlite3_column_int(s, 6);
    c.param = sqlite3_column_int(s, 7);
    c.phone = ColumnText(s, 8);
    c.exclusive = sqlite3_column_int(s, 9) != 0;
    c.payload = ColumnBytes(s, 10);
    c.desc = ColumnText(s, 11);
    c.attemptsAllowed = sqlite3_column_int(s, 12);
    c.state = StoredStateNamed(ColumnText(s, 13));
    c.acceptedAt = ColumnTime(s, 14);
    c.dueAt = ColumnTime(s, 15);
    c.sentAt = ColumnTime(s, 16);
    c.attempts = sqlite3_column_int(s, 17);
    c.failures = sqlite3_column_int(s, 18);
    c.outcome = ColumnText(s, 19);
    c.settledAt = ColumnTime(s, 20);
    c.delivered = sqlite3_column_int(s, 21) != 0;
    return c;
}

Result<bool> CheckLedgerIdentity(sqlite3* db, const std::string& path) {
    const Result<std::int64_t> appId = sql::QueryInt(db, "PRAGMA application_id");
    const Result<std::int64_t> version = sql::QueryInt(db, "PRAGMA user_version");
    const Result<std::int64_t> objects = sql::QueryInt(db, "SELECT count(*) FROM sqlite_master");
    if (!appId || !version || !objects) {
        return Failure{"ledger " + path + ": cannot be read: " + sql::Reason(db)};
    }
    // Both tests are needed. A file with 3 tables and application id 0 belongs to someone else and
    // falls through to the refusal below, while one that bears our id but has no tables is not
    // called new.
    if (objects.value() == 0 && appId.value() == 0) {
        return true;
    }
    if (appId.value() != kApplicationId) {
        return Failure{"ledger " + path + ": not a qvrhost ledger (another program's database)"};
    }
    // The match is exact: an older schema is refused just as a newer one is, and nothing is
    // converted.
    if (version.value() != kLedgerSchemaVersion) {
        return Failure{"ledger " + path + ": written by another version of qvrhost (schema " +
                       std::to_string(version.value()) + ", this one reads " +
                       std::to_string(kLedgerSchemaVersion) + ")"};
    }
    return false;
}

// The number in quick_check(20) ends the check after 20 faults. A sound file gives a single row,
// "ok", so any other text, or no row at all, counts as damage.
Result<> CheckLedgerIntegrity(sqlite3* db, const std::string& path) {
    // SQLite tells each fault on a row of its own, and a row may run over lines: all of it
    // goes into one line of the runner's.
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check(20)", -1, &s, nullptr) != SQLITE_OK) {
        return Failure{"ledger " + path + ": cannot be read: " + sql::Reason(db)};
    }
    std::string verdict;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        verdict += (verdict.empty() ? "" : "; ") + std::string(text ? text : "");
    }
    sqlite3_finalize(s);
    // Extended result codes keep the primary code in the low byte: 779 (a corrupt index) & 0xff is
    // 11, SQLITE_CORRUPT.
    if ((rc & 0xff) == SQLITE_CORRUPT) {
        // The check itself ran into the damage.
        return Failure{
            "ledger " + path + ": damaged: " +
            sql::OneLine(verdict.empty() ? sql::Reason(db) : verdict + "; " + sql::Reason(db))};
    }
    if (rc != SQLITE_DONE) {
        return Failure{"ledger " + path + ": cannot be read: " + sql::Reason(db)};
    }
    if (verdict != "ok") {
        return Failure{"ledger " + path + ": damaged: " + sql::OneLine(verdict)};
    }
    return {};
}

Result<> CreateLedgerFile(const std::string& path, const char* vfs, bool& diskFault) {
    const std::string made = path + ".new";
    // A crash during an earlier attempt may have left these two. An old rollback journal beside
    // the new file could otherwise be replayed into it.
    RemoveFile(made);
    RemoveFile(made + "-journal");
    if (const Result<> created = CreatePrivateFile(made, diskFault); !created) {
        return Failure{"ledger " + path + ": cannot create: " + created.error()};
    }
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE SQLite does not make the file itself: it has to be the one
    // CreatePrivateFile has just made.
    bool ok = sqlite3_open_v2(made.c_str(), &db, SQLITE_OPEN_READWRITE, vfs) == SQLITE_OK;
    // The journal mode cannot change inside a transaction, so it comes before BEGIN. Table,
    // indexes and both marks then commit together, and no state exists with tables but without the
    // marks.
    const std::string create =
        std::string(
            "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; "
            "BEGIN IMMEDIATE;") +
        kSchema + kLedgerRefIndex + "; PRAGMA application_id = " + std::to_string(kApplicationId) +
        "; PRAGMA user_version = " + std::to_string(kLedgerSchemaVersion) + "; COMMIT;";
    std::string mode;
    ok = ok && sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) {
        const Result<std::string> set = sql::QueryText(db, "PRAGMA journal_mode = WAL");
        mode = set ? set.value() : std::string();
        ok = set && mode == "wal";
    }
    std::string error;
    if (!ok) {
        // The fault and the reason are read from the connection, so both must be taken before it
        // is closed below.
        diskFault = sql::IsDiskFault(db);
        error = "ledger " + path + ": cannot create the tables: " +
                (mode.empty() || mode == "wal" ? sql::Reason(db) : "journal mode " + mode);
    }
    // The only connection: closing it leaves no log beside the file.
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    if (ok) {
        // Renaming comes after a successful close, when the content is no longer split between the
        // file and a log that the rename would leave behind.
        if (const Result<> moved = MoveIntoPlace(made, path, diskFault); !moved) {
            error = "ledger " + path + ": cannot create: " + moved.error();
            ok = false;
        }
    }
    if (!ok) {
        RemoveFile(made);
        return Failure{error};
    }
    return {};
}

std::string LedgerGoneWhileOpen(const LedgerFileNames& f) {
    return "ledger " + f.db + ": the file is missing or empty, yet " + f.ids +
           " says a runner had the ledger open and did not close it: what it held is gone; "
           "the ledger is refused (restore the file with its " +
           f.wal + ", or move " + f.ids + " away to begin a new ledger)";
}

std::string LedgerWalMissing(const LedgerFileNames& f) {
    return "ledger " + f.db + ": its write-ahead log " + f.wal +
           " is missing, and the runner that had the ledger open did not close it: changes "
           "only the log held are lost; the ledger is refused (restore the file together with "
           "its log)";
}

// With 12 given and 9 the highest in the file, the message names both numbers, which shows how
// many ids the loss may cover.
std::string LedgerIdsAhead(const LedgerFileNames& f, std::int64_t given, std::int64_t highest) {
    return "ledger " + f.db + ": ids up to " + std::to_string(given) +
           " were given, but the file holds ids up to " + std::to_string(highest) +
           " only: its write-ahead log " + f.wal +
           " is missing or cut; the ledger is refused (restore the file together with its "
           "log)";
}

}  // namespace qvr::runner
