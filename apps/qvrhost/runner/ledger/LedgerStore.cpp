/*
 * Keeps commands in an SQLite file from acceptance through sending and settling until they are
 * pruned. Open takes a lock, examines a copy of the file and then opens the real one; Recover
 * settles what an earlier run left in flight. Inserts and progress reach CommitChanges in batches,
 * one transaction each, while the other changes commit alone. A separate mark file records the
 * highest id given and whether a runner has the ledger open, which reveals a lost log. One mutex
 * guards the connection, the prepared statements and the outage flag, which a failed write raises
 * and a successful one clears.
 */
#include "ledger/LedgerStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ledger/LedgerFiles.h"

namespace qvr::runner {

namespace {

// Marks the file as ours ("QVRL"), so that another program's database is not taken for one.
constexpr int kApplicationId = 0x5156524C;
// CheckIdentity demands exactly this number in the file's user_version, and Probe writes the same
// number again to test the disk, so the two must use one constant.
constexpr int kSchemaVersion = 1;

// A command takes about a dozen pages of log over its four changes (4 KiB each): a checkpoint
// every 64 pages keeps the log near 256 KiB, and the log is cut back to that size after it,
// so that it never grows to fill a small disk by itself.
constexpr int kWalCheckpointPages = 64;
constexpr int kWalSizeLimitBytes = 256 * 1024;

// AUTOINCREMENT keeps the highest id used in sqlite_sequence, where the nextId statement finds it
// even after Prune has deleted the row. The columns with defaults are those that Insert leaves
// out: a new command has no sending time, attempts or outcome yet.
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

// IF NOT EXISTS lets Open run this on every start without effect on a file that has the index. The
// missing semicolon is added by CreateLedgerFile.
constexpr char kRefIndex[] =
    "CREATE INDEX IF NOT EXISTS command_ref ON command(ref, accepted_at) WHERE ref <> ''";

// ReadRow takes its values by position in this list, so both must change together: protocol is 5,
// payload 10, settled_at 20.
constexpr char kColumns[] =
    "id, origin, ref, rtu, channel, protocol, kind, param, phone, exclusive, payload, "
    "description, attempts_allowed, state, accepted_at, due_at, sent_at, attempts, failures, "
    "outcome, settled_at, delivered";

// Conditions are fixed SQL with placeholders; the ordering by id makes Recover and Undelivered
// hand out commands from the lowest id up.
std::string SelectWhere(const char* condition) {
    return std::string("SELECT ") + kColumns + " FROM command WHERE " + condition + " ORDER BY id";
}

// Unknown text becomes Pending. Summarize also relies on this to sort its groups.
StoredState StateFromName(const std::string& name) {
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

// Reads text and blob columns alike as raw bytes. Asking for the blob first and its size
// afterwards keeps the two in step, since a later conversion could change the length.
std::string ColumnText(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(s, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

ByteBuffer ColumnBytes(sqlite3_stmt* s, int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
    return data ? ByteBuffer(data, data + sqlite3_column_bytes(s, column)) : ByteBuffer();
}

DateTime ColumnTime(sqlite3_stmt* s, int column) {
    return DateTime::FromSeconds(sqlite3_column_int64(s, column));
}

// The statement must stand on a row of a SelectWhere query. Flags are stored as integers, and any
// value but 0 counts as true.
StoredCommand ReadRow(sqlite3_stmt* s) {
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
    c.state = StateFromName(ColumnText(s, 13));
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

// Texts are bound as blobs: GBK bytes are not UTF-8, and SQLite must keep them as they are.
void BindBlob(sqlite3_stmt* s, int index, const void* data, std::size_t size) {
    // An empty vector may have a null data pointer, which SQLite would bind as NULL against a NOT
    // NULL column. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go
    // away before the statement runs.
    sqlite3_bind_blob(s, index, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
}
void BindBlob(sqlite3_stmt* s, int index, const std::string& text) {
    BindBlob(s, index, text.data(), text.size());
}
void BindText(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Resets a statement and clears its parameters when it goes out of scope.
class Use {
public:
    explicit Use(sqlite3_stmt* s) : m_s(s) {}
    // A statement that is not reset can keep its read transaction open, and that would hold back
    // checkpoints of the log. Clearing the parameters keeps one command's values out of the next
    // use.
    ~Use() {
        sqlite3_reset(m_s);
        sqlite3_clear_bindings(m_s);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* operator*() const { return m_s; }

private:
    sqlite3_stmt* m_s;
};

// One value of a one-row PRAGMA or query; false when it fails.
bool QueryText(sqlite3* db, const char* sql, std::string& out) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        return false;
    }
    const int rc = sqlite3_step(s);
    // Without a row the query still succeeds and out stays as it came in.
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(s, 0);
        out = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// Goes through text: "7" becomes 7, and a query without a row gives 0. On failure out is left
// alone.
bool QueryInt(sqlite3* db, const char* sql, std::int64_t& out) {
    std::string text;
    if (!QueryText(db, sql, text)) {
        return false;
    }
    out = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

std::string DbReason(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return text;
}

// A file is ours, or empty (new), or it is refused.
bool CheckIdentity(sqlite3* db, const std::string& path, bool& isNew, std::string& error) {
    std::int64_t appId = 0, version = 0, objects = 0;
    if (!QueryInt(db, "PRAGMA application_id", appId) ||
        !QueryInt(db, "PRAGMA user_version", version) ||
        !QueryInt(db, "SELECT count(*) FROM sqlite_master", objects)) {
        error = "ledger " + path + ": cannot be read: " + DbReason(db);
        return false;
    }
    // An application id without tables is not new, and tables without the id are not ours: both go
    // on to the tests below.
    isNew = objects == 0 && appId == 0;
    if (isNew) {
        return true;
    }
    if (appId != kApplicationId) {
        error = "ledger " + path + ": not a qvrhost ledger (another program's database)";
        return false;
    }
    if (version != kSchemaVersion) {
        error = "ledger " + path + ": written by another version of qvrhost (schema " +
                std::to_string(version) + ", this one reads " + std::to_string(kSchemaVersion) +
                ")";
        return false;
    }
    return true;
}

// The healthy answer is one row that says "ok". Faults come as up to 20 rows and are joined, so
// "a" and "b" are reported as "a; b".
bool CheckIntegrity(sqlite3* db, const std::string& path, std::string& error) {
    // SQLite tells each fault on a row of its own, and a row may run over lines: all of it
    // goes into one line of the runner's.
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check(20)", -1, &s, nullptr) != SQLITE_OK) {
        error = "ledger " + path + ": cannot be read: " + DbReason(db);
        return false;
    }
    std::string verdict;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        verdict += (verdict.empty() ? "" : "; ") + std::string(text ? text : "");
    }
    sqlite3_finalize(s);
    // The primary code sits in the low byte of an extended one. Rows gathered before the failure
    // are kept in the message, followed by SQLite's own reason.
    if ((rc & 0xff) == SQLITE_CORRUPT) {
        // The check itself ran into the damage.
        error = "ledger " + path + ": damaged: " +
                OneLine(verdict.empty() ? DbReason(db) : verdict + "; " + DbReason(db));
        return false;
    }
    if (rc != SQLITE_DONE) {
        error = "ledger " + path + ": cannot be read: " + DbReason(db);
        return false;
    }
    if (verdict != "ok") {
        error = "ledger " + path + ": damaged: " + OneLine(verdict);
        return false;
    }
    return true;
}

// Looks at the connection's most recent error, so it has to be asked before another call replaces
// it. A missing connection counts as out of memory.
bool IsDiskFault(sqlite3* db) {
    const int rc = db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM;
    return rc == SQLITE_FULL || rc == SQLITE_IOERR || rc == SQLITE_NOMEM;
}

// The refusals of a ledger whose log lost what it held; the same at the start and in --check.
std::string GoneWhileOpen(const LedgerFileNames& f) {
    return "ledger " + f.db + ": the file is missing or empty, yet " + f.ids +
           " says a runner had the ledger open and did not close it: what it held is gone; "
           "the ledger is refused (restore the file with its " +
           f.wal + ", or move " + f.ids + " away to begin a new ledger)";
}

std::string WalMissing(const LedgerFileNames& f) {
    return "ledger " + f.db + ": its write-ahead log " + f.wal +
           " is missing, and the runner that had the ledger open did not close it: changes "
           "only the log held are lost; the ledger is refused (restore the file together with "
           "its log)";
}

std::string IdsAhead(const LedgerFileNames& f, std::int64_t given, std::int64_t highest) {
    return "ledger " + f.db + ": ids up to " + std::to_string(given) +
           " were given, but the file holds ids up to " + std::to_string(highest) +
           " only: its write-ahead log " + f.wal +
           " is missing or cut; the ledger is refused (restore the file together with its "
           "log)";
}

// Made beside the path under another name and renamed into place once whole, so that the path
// is either missing or a whole ledger, never a file a crash left half made.
bool CreateLedgerFile(const std::string& path, const char* vfs, std::string& error,
                      bool& diskFault) {
    const std::string made = path + ".new";
    // Clears what a crashed attempt may have left; a stale journal could be applied to the fresh
    // file.
    RemoveFile(made);
    RemoveFile(made + "-journal");
    std::string reason;
    if (!CreatePrivateFile(made, reason, diskFault)) {
        error = "ledger " + path + ": cannot create: " + reason;
        return false;
    }
    sqlite3* db = nullptr;
    // The file must exist already: without the create flag SQLite opens the one CreatePrivateFile
    // made instead of making its own.
    bool ok = sqlite3_open_v2(made.c_str(), &db, SQLITE_OPEN_READWRITE, vfs) == SQLITE_OK;
    const std::string create =
        std::string(
            "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; "
            "BEGIN IMMEDIATE;") +
        kSchema + kRefIndex + "; PRAGMA application_id = " + std::to_string(kApplicationId) +
        "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; COMMIT;";
    std::string mode;
    // The chain stops at the first failure, which keeps that failure as the connection's last
    // error. The WAL mode is checked by its name because SQLite reports a refused switch by
    // answering with the old mode.
    ok = ok && sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
         QueryText(db, "PRAGMA journal_mode = WAL", mode) && mode == "wal";
    if (!ok) {
        diskFault = IsDiskFault(db);
        // An empty mode means that a step before the answer failed, so SQLite has a reason to
        // tell; any other mode than "wal" is itself the reason.
        error = "ledger " + path + ": cannot create the tables: " +
                (mode.empty() || mode == "wal" ? DbReason(db) : "journal mode " + mode);
    }
    // The only connection: closing it leaves no log beside the file.
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    // The rename waits for a clean close, since until then part of the content may sit in the log
    // under the temporary name.
    if (ok && !MoveIntoPlace(made, path, reason, diskFault)) {
        error = "ledger " + path + ": cannot create: " + reason;
        ok = false;
    }
    if (!ok) {
        RemoveFile(made);
        return false;
    }
    return true;
}

}  // namespace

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
    return "pending";
}

// Owns the prepared statements, which Prepare fills in. They must be finalized before the
// connection is closed, because sqlite3_close refuses with SQLITE_BUSY while one remains.
struct LedgerStore::Statements {
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* progress = nullptr;
    sqlite3_stmt* settle = nullptr;
    sqlite3_stmt* delivered = nullptr;
    sqlite3_stmt* prune = nullptr;
    sqlite3_stmt* find = nullptr;
    sqlite3_stmt* pending = nullptr;
    sqlite3_stmt* inFlight = nullptr;
    sqlite3_stmt* interrupt = nullptr;
    sqlite3_stmt* undelivered = nullptr;
    sqlite3_stmt* states = nullptr;
    sqlite3_stmt* outcomes = nullptr;
    sqlite3_stmt* nextId = nullptr;
    sqlite3_stmt* findRef = nullptr;

    // Holds the addresses of this object's own members, so the object must stay where it was
    // built. A new statement has to be listed here too, or it is not finalized.
    sqlite3_stmt** All[14] = {&nextId,      &insert, &progress, &settle,   &delivered,
                              &prune,       &find,   &pending,  &inFlight, &interrupt,
                              &undelivered, &states, &outcomes, &findRef};

    // Finalizing a null pointer does nothing, so a Prepare that stopped halfway is cleaned up as
    // well.
    ~Statements() {
        for (sqlite3_stmt** s : All) {
            sqlite3_finalize(*s);
        }
    }
};

// What a writing store holds besides its connection. It is absent in stores from OpenReadOnly and
// Inspect, and the destructor and the id functions take its absence as "no mark to keep".
struct LedgerStore::Files {
    LedgerFileNames names;
    std::unique_ptr<LedgerIdMark> ids;
    // Kept in memory so that CommitChanges writes the mark just when a batch goes beyond it.
    std::int64_t given = 0;  // as PATH-ids holds it
};

// What Inspect learned from the copy. The highest id counts pruned commands too, as it also comes
// from sqlite_sequence.
struct LedgerStore::Inspection {
    std::int64_t highest = 0;
    StoreSummary summary;
};

// Takes over the connection even when opening it failed, since SQLite usually returns a handle
// then as well, and it must be closed.
LedgerStore::LedgerStore(std::string path, sqlite3* db)
    : m_path(std::move(path)), m_db(db), m_stmt(std::make_unique<Statements>()) {}

// The order is fixed: statements, checkpoint, connection, mark, lock. Without the mark's files the
// connection is just closed.
LedgerStore::~LedgerStore() {
    // An unfinalized statement would make sqlite3_close below fail, and the mark would stay
    // "open".
    m_stmt.reset();
    if (!m_files) {
        sqlite3_close(m_db);
        return;
    }
    // What the log holds goes into the file, and the log is emptied: a log lost while the
    // runner is stopped then loses nothing. The mark says "closed" only once no log is left.
    sqlite3_exec(m_db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    const bool closed = sqlite3_close(m_db) == SQLITE_OK;
    std::error_code ec;
    const std::uintmax_t logSize = std::filesystem::file_size(m_files->names.wal, ec);
    // A log that SQLite removed makes file_size report an error, which is the usual sign here that
    // no log is left.
    const bool noLog = ec || logSize == 0;
    if (closed && noLog) {
        std::string ignored;
        // If this is skipped or fails, the mark keeps saying "open", and the next Open demands
        // that the log be there.
        m_files->ids->Write({m_files->given, false}, ignored);
    }
    // Only after SQLite closed its own descriptors: the lock goes with the mark's descriptor.
    m_files.reset();
}

// Runs the checks on a copy, so that opening it for writing, which may recover a log, leaves the
// ledger itself as it was. Used by Open before it touches the real file and by DescribeLedgerFile.
// The highest id is always filled in on success, the summary on request.
bool LedgerStore::Inspect(const std::string& path, bool withWal, bool summarize, Inspection& out,
                          std::string& error, bool& diskFault) {
    const std::unique_ptr<LedgerCopy> copy = LedgerCopy::Make(LedgerFilesOf(path), withWal, error);
    if (!copy) {
        diskFault = true;
        return false;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(copy->Path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Named for the ledger: its messages speak of the file the user knows.
    std::unique_ptr<LedgerStore> store(new LedgerStore(path, db));
    if (rc != SQLITE_OK) {
        diskFault = IsDiskFault(db);
        error = "ledger " + path + ": cannot open: " + DbReason(db);
        return false;
    }
    bool isNew = false;
    if (!CheckIdentity(db, path, isNew, error)) {
        diskFault = IsDiskFault(db);
        return false;
    }
    // An SQLite file without tables is new to CheckIdentity, but here it has content, so the
    // tables may have been in a lost log. Taking it for new would begin again over the loss.
    if (isNew) {
        error = "ledger " + path +
                ": holds no ledger (an SQLite file without its tables: " + "its write-ahead log " +
                path + "-wal may be lost); it is not taken for a new one";
        return false;
    }
    // Pages are checked before statements are prepared, so damage is reported as damage and not as
    // a failed statement.
    if (!CheckIntegrity(db, path, error) || !store->Prepare(error)) {
        diskFault = IsDiskFault(db);
        return false;
    }
    out.highest = store->HighestInFile();
    // HighestInFile gives 0 for a ledger without commands, so a negative value can mean failure.
    if (out.highest < 0) {
        error = store->Reason("cannot be read");
        return false;
    }
    if (summarize) {
        out.summary = store->Summarize();
    }
    return true;
}

// Each step leans on the one before: the lock comes before the mark is read, the mark before the
// file is judged, the checks before the real file is opened, and the mark is set to "open" last.
// On a refusal the result is null, error has the reason, and retryable, if given, tells whether
// the disk was at fault.
std::unique_ptr<LedgerStore> LedgerStore::Open(const std::string& named, std::string& error,
                                               const char* vfs, bool* retryable) {
    bool diskFault = false;
    // Takes the text by value because callers pass error itself, which would otherwise be moved
    // onto itself.
    const auto refuse = [&](std::string why) {
        error = std::move(why);
        if (retryable) {
            *retryable = diskFault;
        }
        return nullptr;
    };
    LedgerPathFound found;
    if (!CheckLedgerPath(named, found, error)) {
        return refuse(error);
    }
    const std::string path = LedgerFileOf(named);
    auto files = std::make_unique<Files>();
    files->names = LedgerFilesOf(path);
    files->ids = LedgerIdMark::OpenForRunner(files->names.ids, error, &diskFault);
    if (!files->ids) {
        return refuse(error);
    }
    bool heldElsewhere = false;
    // Held from here until the store is gone. Without it two runners could both find the ledger
    // closed and give out the same ids.
    if (!files->ids->LockForRunner(heldElsewhere, error)) {
        return refuse(
            "ledger " + path + ": " +
            (heldElsewhere ? "in use by another qvrhost (one runner per ledger file)" : error));
    }
    LedgerIdState mark;
    if (!files->ids->Read(mark, error)) {
        return refuse(error);
    }
    // Looked at again under the lock: a runner that held it may have made the file meanwhile.
    if (!CheckLedgerPath(path, found, error)) {
        return refuse(error);
    }
    std::int64_t highest = 0;
    if (!found.exists || found.empty) {
        // Nothing is there although a runner left the mark "open": a new ledger here would hide
        // the loss. With the mark closed, the file is created.
        if (mark.open) {
            return refuse(GoneWhileOpen(files->names));
        }
        if (!CreateLedgerFile(path, vfs, error, diskFault)) {
            return refuse(error);
        }
    } else {
        if (mark.open && !found.walBeside) {
            // After an unclean end the log may hold changes that the file lacks, so its absence
            // cannot be passed over. After a clean close a missing log is normal.
            return refuse(WalMissing(files->names));
        }
        Inspection seen;
        if (!Inspect(path, found.walBeside, false, seen, error, diskFault)) {
            return refuse(error);
        }
        // The mark is raised before an id is given, and one insert may have failed after it.
        if (mark.given > seen.highest + 1) {
            // With 41 as the highest id in the file, a mark of 42 passes and a mark of 43 is
            // refused.
            return refuse(IdsAhead(files->names, mark.given, seen.highest));
        }
        highest = seen.highest;
    }
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so calls from several
    // threads must be kept apart by m_mutex.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs);
    // From here the store owns the connection and the lock, whatever happens.
    std::unique_ptr<LedgerStore> store(new LedgerStore(path, db));
    // For failures of the connection: the disk question is put to SQLite before the store is
    // destroyed. Failures of the files beside it use refuse directly, as SQLite knows nothing of
    // them.
    const auto failed = [&](const std::string& why) {
        diskFault = IsDiskFault(db);
        return refuse(why);
    };
    if (rc != SQLITE_OK) {
        return failed("ledger " + path + ": cannot open: " + DbReason(db));
    }
    bool isNew = false;
    // The earlier checks saw the copy, or were not made because the file had just been created;
    // this one looks at the file that will be written.
    if (!CheckIdentity(db, path, isNew, error)) {
        return failed(error);
    }
    if (isNew) {
        return failed("ledger " + path + ": holds no ledger");
    }
    std::string mode;
    if (!QueryText(db, "PRAGMA journal_mode = WAL", mode) || mode != "wal") {
        return failed("ledger " + path + ": cannot use write-ahead logging: " +
                      (mode.empty() ? DbReason(db) : "journal mode " + mode));
    }
    // These settings belong to the connection and are not stored in the file, so each open has to
    // make them again. FULL makes a commit in WAL mode wait until the log is synced.
    const std::string settings =
        "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = " +
        std::to_string(kWalCheckpointPages) +
        "; PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimitBytes);
    if (!store->Exec(settings.c_str())) {
        return failed(store->Reason("cannot set synchronous writes"));
    }
    // A broker's refs are looked up at every command it sends; files made before the index
    // existed get it here.
    if (!store->Exec(kRefIndex)) {
        return failed(store->Reason("cannot create the index of refs"));
    }
    if (!store->Prepare(error)) {
        return failed(error);
    }
    std::string reason;
    if (!ProtectLikeLedger(files->names, reason)) {
        return refuse("ledger " + path + ": " + reason);
    }
    // The two can differ either way. A mark of 0 beside a file that reaches 41 starts from 41; a
    // mark of 42 beside the same file keeps 42, so that id is not given again.
    files->given = std::max(mark.given, highest);
    // Comes after all that can fail, so a refused start does not leave the mark "open" behind.
    // From here on an unclean end shows at the next start.
    if (!files->ids->Write({files->given, true}, error, &diskFault)) {
        return refuse(error);
    }
    // Until this move the store's destructor leaves the mark alone. On a refusal the store,
    // declared later, is destroyed before files, so SQLite closes first and the lock is released
    // after it.
    store->m_files = std::move(files);
    return store;
}

// Looks at a ledger without the lock and without changing the mark, so it can work beside the
// runner that writes it. The store returned has no m_files.
std::unique_ptr<LedgerStore> LedgerStore::OpenReadOnly(const std::string& named,
                                                       std::string& error) {
    LedgerPathFound found;
    if (!CheckLedgerPath(named, found, error)) {
        return nullptr;
    }
    const std::string path = LedgerFileOf(named);
    if (!found.exists) {
        error = "ledger " + path + ": cannot open: " + std::strerror(ENOENT);
        return nullptr;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<LedgerStore> store(new LedgerStore(path, db));
    if (rc != SQLITE_OK) {
        error = "ledger " + path + ": cannot open: " + DbReason(db);
        return nullptr;
    }
    // Closing the last connection normally moves the log into the file; a mere reader leaves that
    // to the runner.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    bool isNew = false;
    if (!CheckIdentity(db, path, isNew, error) || !CheckIntegrity(db, path, error)) {
        return nullptr;
    }
    // Unlike in Inspect, this is reported as a ledger not yet begun, because tables may still be
    // to come.
    if (isNew) {
        error = "ledger " + path + ": empty (no ledger has been written to it yet)";
        return nullptr;
    }
    if (!store->Prepare(error)) {
        return nullptr;
    }
    return store;
}

// Compiles every statement once for the life of the store. The guards in the SQL carry the rules:
// progress and settle skip settled rows, so a first outcome stays, and delivered touches settled
// rows alone. A failure leaves the remaining pointers null, and the store is then not handed out.
bool LedgerStore::Prepare(std::string& error) {
    // These four strings are named locals because the table below keeps pointers into them until
    // the loop is done.
    const std::string find = SelectWhere("id = ?1");
    const std::string pending = SelectWhere("state = 'pending'");
    const std::string inFlight = SelectWhere("state IN ('sending', 'sent')");
    const std::string undelivered = SelectWhere("state = 'settled' AND delivered = 0");
    // In the insert, an id of 0 or less in ?15 gives NULL, for which SQLite chooses the id. In the
    // progress update a sending time of 0 means "keep the old one". The nextId query takes the
    // larger of the sequence and the highest row, then adds 1: 41 and 38 give 42.
    const struct {
        sqlite3_stmt** target;
        const char* sql;
    } all[] = {
        {&m_stmt->insert,
         "INSERT INTO command (id, origin, ref, rtu, channel, protocol, kind, param, phone, "
         "exclusive, payload, description, attempts_allowed, state, accepted_at, due_at) "
         "VALUES (CASE WHEN ?15 > 0 THEN ?15 END, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
         "?12, 'pending', ?13, ?14)"},
        {&m_stmt->nextId,
         "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'command'), 0), "
         "coalesce((SELECT max(id) FROM command), 0)) + 1"},
        {&m_stmt->progress,
         "UPDATE command SET state = ?2, attempts = ?3, failures = ?4, "
         "sent_at = CASE WHEN ?5 = 0 THEN sent_at ELSE ?5 END "
         "WHERE id = ?1 AND state <> 'settled'"},
        {&m_stmt->settle,
         "UPDATE command SET state = 'settled', outcome = ?2, settled_at = ?3, attempts = ?4, "
         "failures = ?5 WHERE id = ?1 AND state <> 'settled'"},
        {&m_stmt->delivered,
         "UPDATE command SET delivered = 1 WHERE id = ?1 AND state = 'settled' AND "
         "delivered = 0"},
        {&m_stmt->prune, "DELETE FROM command WHERE state = 'settled' AND settled_at < ?1"},
        {&m_stmt->find, find.c_str()},
        {&m_stmt->pending, pending.c_str()},
        {&m_stmt->inFlight, inFlight.c_str()},
        {&m_stmt->interrupt,
         "UPDATE command SET state = 'settled', outcome = ?1, settled_at = ?2 "
         "WHERE state IN ('sending', 'sent')"},
        {&m_stmt->undelivered, undelivered.c_str()},
        {&m_stmt->findRef,
         "SELECT id FROM command WHERE ref = ?1 AND accepted_at > ?2 ORDER BY id LIMIT 1"},
        {&m_stmt->states, "SELECT state, count(*), min(id), max(id) FROM command GROUP BY state"},
        {&m_stmt->outcomes,
         "SELECT outcome, count(*), min(settled_at), sum(delivered = 0) FROM command "
         "WHERE state = 'settled' GROUP BY outcome"},
    };
    for (const auto& s : all) {
        // The persistent flag tells SQLite that the statement will be kept long, so its memory is
        // taken from the general heap.
        if (sqlite3_prepare_v3(m_db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.target, nullptr) !=
            SQLITE_OK) {
            error = Reason("cannot prepare its statements");
            return false;
        }
    }
    return true;
}

bool LedgerStore::Exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Includes the connection's latest error, so it must be called before a ROLLBACK or another
// statement replaces that.
std::string LedgerStore::Reason(const char* what) const {
    return "ledger " + m_path + ": " + what + ": " + DbReason(m_db);
}

// The report is called while m_mutex is held. It must not call back into this store, since the
// mutex is not recursive.
void LedgerStore::SetOutageReport(std::function<void(const std::string&)> report) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report = std::move(report);
}

bool LedgerStore::Writable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_inOutage;
}

// Lets a caller find out, without a command at hand, whether an outage is over. Outside an outage
// it answers at once and writes nothing.
bool LedgerStore::Probe() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_inOutage) {
        return true;
    }
    // Page 1 written again, as it is: as much room as a change of a command needs, at least.
    const std::string probe = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (!Exec(probe.c_str())) {
        return false;
    }
    // Clears the flag and sends the "written again" report; false says that no command was
    // changed.
    Succeeded(false);
    return true;
}

// Expects m_mutex to be held and the failed call to be the connection's last. It chooses between a
// refusal of one row and an outage of the whole ledger.
StoreResult LedgerStore::Fail(const char* what) {
    // A refused row (an id in use) says nothing of the file; anything else is an outage.
    if ((sqlite3_errcode(m_db) & 0xff) == SQLITE_CONSTRAINT) {
        return {StoreResult::Failed, Reason(what)};
    }
    return FailWith(Reason(what));
}

// Reports the first failure of an outage alone: three failed writes in a row give three Failed
// results but one report. The flag is set before the report is made.
StoreResult LedgerStore::FailWith(const std::string& error) {
    StoreResult r{StoreResult::Failed, error};
    if (!m_inOutage) {
        m_inOutage = true;
        if (m_report) {
            m_report(r.error + "; commands are refused until it can be written again");
        }
    }
    return r;
}

// The other end of FailWith, for a write that SQLite accepted. NoChange is a success as well: the
// statement ran but matched no row.
StoreResult LedgerStore::Succeeded(bool changed) {
    if (m_inOutage) {
        m_inOutage = false;
        if (m_report) {
            m_report("ledger " + m_path + ": written again");
        }
    }
    return {changed ? StoreResult::Done : StoreResult::NoChange, {}};
}

// The change lives on this stack frame and its result is read right after Submit, so the batch
// must be finished by then. On success the command has received its id and state.
StoreResult LedgerStore::Insert(StoredCommand& c) {
    Change change;
    change.command = &c;
    m_group.Submit(change, [this](const std::vector<Change*>& batch) { CommitChanges(batch); });
    return change.result;
}

// Makes one transaction of the whole list and bypasses the grouping. A row refused for its id
// fails alone, while any other fault refuses them all. Results stand in the order of the commands.
std::vector<StoreResult> LedgerStore::InsertAll(std::vector<StoredCommand>& commands) {
    // Sized once and not grown afterwards, since batch keeps pointers to the elements.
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

StoreResult LedgerStore::Progress(std::int64_t id, StoredState state, int attempts, int failures,
                                  DateTime sentAt) {
    // This statement writes neither an outcome nor a settling time, so a command settled this way
    // would lack both; Settle records them together.
    if (state == StoredState::Settled) {
        return {StoreResult::Failed,
                "ledger " + m_path + ": a command is settled with its outcome"};
    }
    Change change;
    change.id = id;
    change.state = state;
    change.attempts = attempts;
    change.failures = failures;
    change.sentAt = sentAt;
    m_group.Submit(change, [this](const std::vector<Change*>& batch) { CommitChanges(batch); });
    return change.result;
}

// Works in a fixed order: choose ids, raise the mark, begin, apply each change, commit, and then
// tell the callers' commands their ids. Every way out leaves a result in each change. Up to BEGIN
// a failure needs no rollback; after it nothing of a failed batch is kept.
void LedgerStore::CommitChanges(const std::vector<Change*>& changes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto refuseAll = [&](const StoreResult& why) {
        for (Change* c : changes) {
            c->result = why;
        }
    };
    // The new commands' ids, and the highest of them marked as given once for the batch,
    // before anyone can hold one, outside the log's reach.
    std::int64_t next = 0;
    std::int64_t highest = 0;
    bool asked = false;
    for (Change* c : changes) {
        if (!c->command) {
            continue;
        }
        // An id of 0 or less asks for a new one. The file is queried once per batch, at the first
        // such command, and later ids are counted on from there.
        if (c->command->id <= 0) {
            if (!asked) {
                asked = true;
                const std::int64_t fromFile = NextIdLocked();
                if (fromFile <= 0) {
                    refuseAll(Fail("cannot record the command"));
                    return;
                }
                // A command earlier in the batch may have brought its own, higher id, so the
                // file's answer must not lower next.
                next = std::max(next, fromFile);
            }
            c->id = next;
        } else {
            c->id = c->command->id;
        }
        // Keeps new ids above those that commands bring along. If the file gives 42 and the batch
        // is new, 50, new, the ids become 42, 50 and 51, and highest ends at 51.
        next = std::max(next, c->id + 1);
        highest = std::max(highest, c->id);
    }
    // The mark goes to disk before the transaction begins. If a crash then loses the insert, the
    // id counts as given and is skipped; the other way round it could be given twice.
    if (m_files && highest > m_files->given) {
        std::string error;
        if (!m_files->ids->Write({highest, true}, error)) {
            refuseAll(FailWith(error));
            return;
        }
        m_files->given = highest;
    }
    // IMMEDIATE takes the write lock now, so a busy or unwritable file shows up before any change
    // is applied.
    if (!Exec("BEGIN IMMEDIATE")) {
        refuseAll(Fail("cannot record the command"));
        return;
    }
    for (Change* c : changes) {
        bool fault = false;
        c->result = ApplyLocked(*c, fault);
        // A row refused for a constraint does not set fault: its own result says Failed, and the
        // rest of the batch goes on.
        if (fault) {
            // Nothing of the batch is kept: every change in it is refused alike.
            const StoreResult failed = FailWith(c->result.error);
            Exec("ROLLBACK");
            refuseAll(failed);
            return;
        }
    }
    if (!Exec("COMMIT")) {
        // The reason is put into words before ROLLBACK runs, which would replace the connection's
        // last error.
        const StoreResult failed =
            FailWith(Reason(changes.size() == 1 && changes[0]->command
                                ? "cannot record the command"
                                : "cannot record the commands and their progress"));
        // After some errors SQLite has already rolled back by itself and is in autocommit mode
        // again; a second ROLLBACK would then just fail.
        if (!sqlite3_get_autocommit(m_db)) {
            Exec("ROLLBACK");
        }
        refuseAll(failed);
        return;
    }
    bool changed = false;
    for (Change* c : changes) {
        // Done after COMMIT so that no caller sees an id from a transaction that was undone. A
        // refused command keeps the id it came with.
        if (c->result.done() && c->command) {
            c->command->id = c->id;
            c->command->state = StoredState::Pending;
        }
        changed = changed || c->result.done();
    }
    // The file took a write: an outage is over.
    Succeeded(changed);
}

// Carries out one change inside the open transaction, with m_mutex held: an insert when command is
// set, a progress update otherwise. It neither commits nor rolls back; fault tells CommitChanges
// to give up the batch.
StoreResult LedgerStore::ApplyLocked(Change& change, bool& fault) {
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
        // Bound to ?15, the id chosen by CommitChanges, which the mark already covers.
        sqlite3_bind_int64(*s, 15, change.id);
        if (sqlite3_step(*s) != SQLITE_DONE) {
            // A refused row (an id in use) is undone alone; anything else fails the batch.
            fault = (sqlite3_errcode(m_db) & 0xff) != SQLITE_CONSTRAINT;
            return {StoreResult::Failed, Reason("cannot record the command")};
        }
        return {StoreResult::Done, {}};
    }
    Use s(m_stmt->progress);
    sqlite3_bind_int64(*s, 1, change.id);
    BindText(*s, 2, StoredStateName(change.state));
    sqlite3_bind_int(*s, 3, change.attempts);
    sqlite3_bind_int(*s, 4, change.failures);
    sqlite3_bind_int64(*s, 5, change.sentAt.SecondsSinceZero());
    if (sqlite3_step(*s) != SQLITE_DONE) {
        // The update has no refusal that concerns one row alone, so each failure ends the batch.
        fault = true;
        return {StoreResult::Failed, Reason("cannot record the command's progress")};
    }
    // No row matches when the id is unknown or the command is settled already, so a late progress
    // report cannot reopen it.
    return {sqlite3_changes(m_db) > 0 ? StoreResult::Done : StoreResult::NoChange, {}};
}

// Commits by itself, outside any batch. Settling the same command again gives NoChange, and the
// outcome and time recorded first remain.
StoreResult LedgerStore::Settle(std::int64_t id, const std::string& outcome, DateTime at,
                                int attempts, int failures) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_stmt->settle);
    sqlite3_bind_int64(*s, 1, id);
    BindText(*s, 2, outcome);
    sqlite3_bind_int64(*s, 3, at.SecondsSinceZero());
    sqlite3_bind_int(*s, 4, attempts);
    sqlite3_bind_int(*s, 5, failures);
    if (sqlite3_step(*s) != SQLITE_DONE) {
        // The result is built before the Use object goes out of scope, so Fail still sees the
        // error of the step and not the state after the reset.
        return Fail("cannot record the command's outcome");
    }
    return Succeeded(sqlite3_changes(m_db) > 0);
}

// Works once per command: a repeat, an unknown id or a command not yet settled gives NoChange.
StoreResult LedgerStore::MarkDelivered(std::int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_stmt->delivered);
    sqlite3_bind_int64(*s, 1, id);
    if (sqlite3_step(*s) != SQLITE_DONE) {
        return Fail("cannot record the delivery of an outcome");
    }
    return Succeeded(sqlite3_changes(m_db) > 0);
}

// Removes commands settled strictly before the given time; one settled at exactly that second
// stays. The delivered flag plays no part in the choice. On failure removed is not written.
StoreResult LedgerStore::Prune(DateTime settledBefore, std::int64_t* removed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_stmt->prune);
    sqlite3_bind_int64(*s, 1, settledBefore.SecondsSinceZero());
    if (sqlite3_step(*s) != SQLITE_DONE) {
        return Fail("cannot remove old commands");
    }
    const int n = sqlite3_changes(m_db);
    if (removed) {
        *removed = n;
    }
    return Succeeded(n > 0);
}

// Parameters must be bound before the call, and m_mutex held; Use clears them afterwards. A read
// that breaks off returns the rows so far, and just ok tells that from a complete list.
std::vector<StoredCommand> LedgerStore::Select(sqlite3_stmt* statement, bool* ok) {
    std::vector<StoredCommand> out;
    Use s(statement);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        out.push_back(ReadRow(*s));
    }
    if (ok) {
        *ok = rc == SQLITE_DONE;
    }
    return out;
}

// Meant to run before new commands are sent, since it settles whatever is in state sending or
// sent. The in-flight commands are read and settled in one transaction, so the returned list
// matches the rows changed. On failure up to the commit, out is emptied.
StoreResult LedgerStore::Recover(DateTime now, StoreRecovery& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out = StoreRecovery{};
    if (!Exec("BEGIN IMMEDIATE")) {
        return Fail("cannot start recovering");
    }
    bool read = false;
    // Must come before the update: once settled, these rows can no longer be told from the others
    // by their state.
    out.interrupted = Select(m_stmt->inFlight, &read);
    {
        Use s(m_stmt->interrupt);
        BindText(*s, 1, kOutcomeInterrupted);
        sqlite3_bind_int64(*s, 2, now.SecondsSinceZero());
        // Evaluated left to right: if the read broke off, nothing is updated, and if the update
        // fails, nothing is committed.
        if (!read || sqlite3_step(*s) != SQLITE_DONE || !Exec("COMMIT")) {
            StoreResult r = Fail("cannot settle the interrupted commands");
            Exec("ROLLBACK");
            out = StoreRecovery{};
            return r;
        }
    }
    // The rows were read before the update, so the copies are brought to what the file now says.
    for (StoredCommand& c : out.interrupted) {
        c.state = StoredState::Settled;
        c.outcome = kOutcomeInterrupted;
        c.settledAt = now;
    }
    bool pendingRead = false, undeliveredRead = false;
    out.pending = Select(m_stmt->pending, &pendingRead);
    // Read after the commit, so the commands just interrupted appear here too, with delivered
    // still 0.
    out.undelivered = Select(m_stmt->undelivered, &undeliveredRead);
    if (!pendingRead || !undeliveredRead) {
        // The interruption is committed by now and stays; a failed read is returned as it is and
        // starts no outage.
        return {StoreResult::Failed, Reason("cannot read the pending commands")};
    }
    return Succeeded(!out.interrupted.empty());
}

std::int64_t LedgerStore::NextId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return NextIdLocked();
}

// Needs m_mutex held; NextId is the entry that takes it. The mark can be ahead of the file after a
// failed insert: highest 41 and given 43 give 44. Real ids start at 1, so 0 means that the file
// could not be read.
std::int64_t LedgerStore::NextIdLocked() {
    const std::int64_t highest = HighestInFile();
    if (highest < 0) {
        return 0;
    }
    return std::max(highest, m_files ? m_files->given : 0) + 1;
}

// Undoes the + 1 of the nextId statement. A ledger that has had no command gives 0, and a failed
// query gives -1.
std::int64_t LedgerStore::HighestInFile() {
    Use s(m_stmt->nextId);
    return sqlite3_step(*s) == SQLITE_ROW ? sqlite3_column_int64(*s, 0) - 1 : -1;
}

std::optional<StoredCommand> LedgerStore::Find(std::int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bound before Select, which steps the statement and clears the parameter when it is done.
    sqlite3_bind_int64(m_stmt->find, 1, id);
    std::vector<StoredCommand> found = Select(m_stmt->find);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

// The time limit is exclusive: a command accepted exactly at since is not found. Among several
// matches the lowest id wins; 0 means no match or a failed query.
std::int64_t LedgerStore::FindRef(const std::string& ref, DateTime since) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_stmt->findRef);
    BindText(*s, 1, ref);
    sqlite3_bind_int64(*s, 2, since.SecondsSinceZero());
    return sqlite3_step(*s) == SQLITE_ROW ? sqlite3_column_int64(*s, 0) : 0;
}

std::vector<StoredCommand> LedgerStore::Undelivered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Select(m_stmt->undelivered);
}

// Takes m_mutex itself, so a caller must not hold it. Two grouped queries fill the summary, the
// first by state and the second by outcome.
StoreSummary LedgerStore::Summarize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    StoreSummary sum;
    {
        Use s(m_stmt->states);
        while (sqlite3_step(*s) == SQLITE_ROW) {
            const StoredState state = StateFromName(ColumnText(*s, 0));
            const std::int64_t n = sqlite3_column_int64(*s, 1);
            sum.commands += n;
            if (state == StoredState::Pending) {
                sum.pending += n;
            } else if (state == StoredState::Settled) {
                sum.settled += n;
            } else {
                // Sending and sent are added together, as Recover treats them alike.
                sum.inFlight += n;
            }
            const std::int64_t first = sqlite3_column_int64(*s, 2);
            const std::int64_t last = sqlite3_column_int64(*s, 3);
            // Ids are positive, so 0 can stand for "no group seen yet". Groups with ids 5 to 9 and
            // 2 to 4 give first 2 and last 9.
            if (sum.firstId == 0 || first < sum.firstId) {
                sum.firstId = first;
            }
            sum.lastId = std::max(sum.lastId, last);
        }
    }
    Use s(m_stmt->outcomes);
    while (sqlite3_step(*s) == SQLITE_ROW) {
        sum.outcomes[ColumnText(*s, 0)] = sqlite3_column_int64(*s, 1);
        const DateTime oldest = ColumnTime(*s, 2);
        // A default DateTime marks that no outcome has been looked at yet.
        if (sum.oldestSettled == DateTime() || oldest < sum.oldestSettled) {
            sum.oldestSettled = oldest;
        }
        // In SQL delivered = 0 is 1 or 0 for each row, so its sum counts the undelivered ones.
        sum.undelivered += sqlite3_column_int64(*s, 3);
    }
    return sum;
}

// Answers what Open would find without creating or changing the ledger. True comes with a
// description and false with the reason for a refusal, both in out. Its tests follow Open's, so
// the two should change together.
bool DescribeLedgerFile(const std::string& named, std::string& out) {
    if (named.empty()) {
        out = "ledger: in memory only (nothing of it survives a restart)";
        return true;
    }
    LedgerPathFound found;
    if (!CheckLedgerPath(named, found, out)) {
        return false;
    }
    const std::string path = LedgerFileOf(named);
    // The name may lead to another file, and found must describe the one that is examined below.
    if (path != named && !CheckLedgerPath(path, found, out)) {
        return false;
    }
    const LedgerFileNames files = LedgerFilesOf(path);
    LedgerIdState mark;
    bool running = false;
    // Without a mark file the mark keeps its defaults, and no runner is taken to be there.
    if (found.idsBeside) {
        const std::unique_ptr<LedgerIdMark> ids = LedgerIdMark::OpenToRead(files.ids, out);
        if (!ids || !ids->Read(mark, out)) {
            return false;
        }
        running = ids->HeldByRunner();
    }
    const std::string idsGoOn =
        mark.given > 0 ? ", its ids going on after " + std::to_string(mark.given) : "";
    if (!found.exists || found.empty) {
        // An "open" mark is a sign of loss just when no runner holds the lock; a living runner
        // keeps it open all the time.
        if (mark.open && !running) {
            out = GoneWhileOpen(files);
            return false;
        }
        out = "ledger " + path + ": " +
              (found.exists ? "empty (made a ledger at the first start" + idsGoOn + ")"
                            : "not there yet (made at the first start" + idsGoOn + ")");
        return true;
    }
    if (running) {
        // Its runner writes it: looked at through SQLite, read-only, beside that runner.
        const std::unique_ptr<LedgerStore> store = LedgerStore::OpenReadOnly(path, out);
        if (!store) {
            return false;
        }
        out = DescribeSummary(path, store->Summarize()) + " (in use by a running qvrhost)";
        return true;
    }
    if (mark.open && !found.walBeside) {
        out = WalMissing(files);
        return false;
    }
    LedgerStore::Inspection seen;
    bool diskFault = false;
    if (!LedgerStore::Inspect(path, found.walBeside, true, seen, out, diskFault)) {
        return false;
    }
    // The same bound as in Open, one id of slack included, so that this answer agrees with a real
    // start.
    if (mark.given > seen.highest + 1) {
        out = IdsAhead(files, mark.given, seen.highest);
        return false;
    }
    out = DescribeSummary(path, seen.summary);
    return true;
}

// For three commands with ids 5 to 7, one of them pending, the text begins "3 command(s) (ids 5 to
// 7): 1 pending, 0 sent and not settled". Without commands it ends after the count, as there are
// no ids or times to name.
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
        // Empty before the first outcome and a comma after it, so the list has no separator at
        // either end.
        const char* sep = "";
        for (const auto& [outcome, n] : sum.outcomes) {
            s += sep + outcome + " " + std::to_string(n);
            sep = ", ";
        }
        s += ")";
    }
    s += "; " + std::to_string(sum.undelivered) + " outcome(s) not yet delivered to the broker";
    // Without settled commands oldestSettled still has its default value, which would read like a
    // real date.
    if (sum.settled > 0) {
        s += "; oldest settled " + sum.oldestSettled.Format();
    }
    return s;
}

}  // namespace qvr::runner
