// The store's file opened: for the runner (its lock, its checks, WAL mode, the statements),
// or read-only beside a running one; the checks of an existing file on a private copy; the
// outage a failed write begins and the one that ends it.
#include "ledger/LedgerDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ledger/LedgerSchema.h"
#include "ledger/LedgerSql.h"

namespace qvr::runner {

// It also runs after a Prepare that stopped half way: the statements not reached are still null,
// and sqlite3_finalize does nothing on null.
LedgerDatabase::Statements::~Statements() {
    for (sqlite3_stmt** s : All) {
        sqlite3_finalize(*s);
    }
}

// Takes over db even when opening it failed, since SQLite wants such a handle closed too. m_files
// stays null until Open hands the files over at its end, so a store given up before that is closed
// without writing the mark.
LedgerDatabase::LedgerDatabase(std::string path, sqlite3* db)
    : m_path(std::move(path)), m_db(db), m_stmt(std::make_unique<Statements>()) {}

LedgerDatabase::~LedgerDatabase() {
    // The statements go first: sqlite3_close refuses with SQLITE_BUSY while one is left, and the
    // mark would then stay "open".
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
    // SQLite normally deletes the log when the last connection closes, and file_size then sets ec;
    // that counts as no log, just as a size of 0 does. If a log with content remains, the mark
    // stays "open" and the next Open insists on finding that log.
    const std::uintmax_t logSize = std::filesystem::file_size(m_files->names.wal, ec);
    const bool noLog = ec || logSize == 0;
    if (closed && noLog) {
        (void)m_files->ids->Write({m_files->given, false});
    }
    // Only after SQLite closed its own descriptors: the lock goes with the mark's descriptor.
    m_files.reset();
}

// Opens the copy for writing, as SQLite may have to recover its log, and runs on it the checks
// Open relies on. The store is declared after the copy, so its connection is closed before the
// copy is let go, on every return.
Result<LedgerDatabase::Inspection> LedgerDatabase::Inspect(const std::string& path, bool withWal,
                                                           bool summarize, bool& diskFault) {
    const Result<std::unique_ptr<LedgerCopy>> copy = LedgerCopy::Make(LedgerFilesOf(path), withWal);
    if (!copy) {
        diskFault = true;
        return Failure{copy.error()};
    }
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(copy.value()->Path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Named for the ledger: its messages speak of the file the user knows.
    std::unique_ptr<LedgerDatabase> store(new LedgerDatabase(path, db));
    if (rc != SQLITE_OK) {
        diskFault = sql::IsDiskFault(db);
        return Failure{"ledger " + path + ": cannot open: " + sql::Reason(db)};
    }
    const Result<bool> isNew = CheckLedgerIdentity(db, path);
    if (!isNew) {
        diskFault = sql::IsDiskFault(db);
        return Failure{isNew.error()};
    }
    // Open comes here only for a file that has bytes in it, so missing tables cannot mean a ledger
    // just begun.
    if (isNew.value()) {
        return Failure{"ledger " + path + ": holds no ledger (an SQLite file without its tables: " +
                       "its write-ahead log " + path +
                       "-wal may be lost); it is not taken for a "
                       "new one"};
    }
    Result<> usable = CheckLedgerIntegrity(db, path);
    if (usable) {
        // Compiles the very statements the runner will use, so a file lacking a table or column
        // they name is refused here, before the real one is opened for writing.
        usable = store->Prepare();
    }
    if (!usable) {
        diskFault = sql::IsDiskFault(db);
        return Failure{usable.error()};
    }
    Inspection out;
    out.highest = store->HighestInFile();
    if (out.highest < 0) {
        return Failure{store->Reason("cannot be read")};
    }
    if (summarize) {
        out.summary = store->Summarize();
    }
    return out;
}

Result<std::unique_ptr<LedgerDatabase>> LedgerDatabase::Open(const std::string& named,
                                                             const char* vfs, bool* retryable) {
    bool diskFault = false;
    // Reads diskFault at the moment of refusal, so each step has to set it before refusing.
    // retryable is written on a refusal only; after a success it keeps the caller's value.
    const auto refuse = [&](std::string why) -> Result<std::unique_ptr<LedgerDatabase>> {
        if (retryable) {
            *retryable = diskFault;
        }
        return Failure{std::move(why)};
    };
    Result<LedgerPathFound> checked = CheckLedgerPath(named);
    if (!checked) {
        return refuse(checked.error());
    }
    const std::string path = LedgerFileOf(named);
    auto files = std::make_unique<Files>();
    files->names = LedgerFilesOf(path);
    Result<std::unique_ptr<LedgerIdMark>> ids =
        LedgerIdMark::OpenForRunner(files->names.ids, &diskFault);
    if (!ids) {
        return refuse(ids.error());
    }
    files->ids = std::move(ids).value();
    // The lock is taken on the id mark, not on the ledger itself, and before the ledger is
    // created, copied or opened.
    bool heldElsewhere = false;
    if (const Result<> locked = files->ids->LockForRunner(heldElsewhere); !locked) {
        return refuse("ledger " + path + ": " +
                      (heldElsewhere ? "in use by another qvrhost (one runner per ledger file)"
                                     : locked.error()));
    }
    // Read only under the lock: the runner that held it before rewrites the mark when it closes.
    const Result<LedgerIdState> read = files->ids->Read();
    if (!read) {
        return refuse(read.error());
    }
    const LedgerIdState mark = read.value();
    // Looked at again under the lock: a runner that held it may have made the file meanwhile.
    checked = CheckLedgerPath(path);
    if (!checked) {
        return refuse(checked.error());
    }
    const LedgerPathFound found = checked.value();
    std::int64_t highest = 0;
    if (!found.exists || found.empty) {
        // A mark still "open" says a runner used this ledger and did not close it fully, so a
        // missing or empty file is a loss and not a first start. With a closed mark a new file is
        // made.
        if (mark.open) {
            return refuse(LedgerGoneWhileOpen(files->names));
        }
        if (const Result<> created = CreateLedgerFile(path, vfs, diskFault); !created) {
            return refuse(created.error());
        }
    } else {
        // After a stop without a full close, committed rows may be in the log alone; the main file
        // without it could pass every check and still lack them.
        if (mark.open && !found.walBeside) {
            return refuse(LedgerWalMissing(files->names));
        }
        const Result<Inspection> seen = Inspect(path, found.walBeside, false, diskFault);
        if (!seen) {
            return refuse(seen.error());
        }
        // The mark is raised once a batch is committed, and never beyond what the file took;
        // the mark of a file an earlier build wrote may be one id ahead (marked before its insert).
        if (mark.given > seen->highest + 1) {
            // With 40 as the highest id in the file, a mark of 41 passes and one of 42 is refused:
            // ids were given that the file knows nothing of.
            return refuse(LedgerIdsAhead(files->names, mark.given, seen->highest));
        }
        highest = seen->highest;
    }
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE, a file that vanished since the checks is an error and not
    // silently a new one. NOMUTEX leaves out SQLite's own locking of the connection, so once the
    // store is shared its calls must be serialized by m_mutex.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs);
    // From here the store owns the connection and the lock, whatever happens.
    std::unique_ptr<LedgerDatabase> store(new LedgerDatabase(path, db));
    // Takes the fault from the connection's last error, so it must come before any other call on
    // db. Failures that are not the connection's go through refuse directly.
    const auto failed = [&](const std::string& why) {
        diskFault = sql::IsDiskFault(db);
        return refuse(why);
    };
    if (rc != SQLITE_OK) {
        return failed("ledger " + path + ": cannot open: " + sql::Reason(db));
    }
    const Result<bool> isNew = CheckLedgerIdentity(db, path);
    if (!isNew) {
        return failed(isNew.error());
    }
    if (isNew.value()) {
        return failed("ledger " + path + ": holds no ledger");
    }
    // SQLite answers with the mode now in force and may keep the old one without an error, so the
    // text is compared as well.
    const Result<std::string> mode = sql::QueryText(db, "PRAGMA journal_mode = WAL");
    if (!mode || mode.value() != "wal") {
        return failed(
            "ledger " + path + ": cannot use write-ahead logging: " +
            (!mode || mode.value().empty() ? sql::Reason(db) : "journal mode " + mode.value()));
    }
    // These hold for this connection only and are set at every open. In WAL mode FULL syncs the
    // log at each commit; with NORMAL a power cut could take back changes already reported as
    // written.
    const std::string settings =
        "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = " +
        std::to_string(kWalCheckpointPages) +
        "; PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimitBytes);
    if (!store->Exec(settings.c_str())) {
        return failed(store->Reason("cannot set synchronous writes"));
    }
    // A broker's refs are looked up at every command it sends; files made before the index
    // existed get it here.
    if (!store->Exec(kLedgerRefIndex)) {
        return failed(store->Reason("cannot create the index of refs"));
    }
    if (const Result<> prepared = store->Prepare(); !prepared) {
        return failed(prepared.error());
    }
    if (const Result<> protectedFiles = ProtectLikeLedger(files->names); !protectedFiles) {
        return refuse("ledger " + path + ": " + protectedFiles.error());
    }
    // The file may be ahead of the mark when a runner died between a commit and raising it: mark
    // 40 and file 43 give 43. For a file newly made highest is 0, and the mark's number is kept.
    files->given = std::max(mark.given, highest);
    // Marked "open" before the store is handed out, so a crash at any later time makes the next
    // Open ask for the log.
    if (const Result<> marked = files->ids->Write({files->given, true}, &diskFault); !marked) {
        return refuse(marked.error());
    }
    // From here the destructor empties the log and writes the mark. On the returns above, files
    // outlives store, so the connection is closed before the lock goes.
    store->m_files = std::move(files);
    return store;
}

Result<std::unique_ptr<LedgerDatabase>> LedgerDatabase::OpenReadOnly(const std::string& named) {
    const Result<LedgerPathFound> found = CheckLedgerPath(named);
    if (!found) {
        return Failure{found.error()};
    }
    const std::string path = LedgerFileOf(named);
    if (!found->exists) {
        return Failure{"ledger " + path + ": cannot open: " + std::strerror(ENOENT)};
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<LedgerDatabase> store(new LedgerDatabase(path, db));
    if (rc != SQLITE_OK) {
        return Failure{"ledger " + path + ": cannot open: " + sql::Reason(db)};
    }
    // The last connection to close a WAL database normally moves the log into the file and deletes
    // it. A look must not do that: after a crash the mark is still "open", and Open needs the log
    // beside the file.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const Result<bool> isNew = CheckLedgerIdentity(db, path);
    if (!isNew) {
        return Failure{isNew.error()};
    }
    if (const Result<> intact = CheckLedgerIntegrity(db, path); !intact) {
        return Failure{intact.error()};
    }
    if (isNew.value()) {
        return Failure{"ledger " + path + ": empty (no ledger has been written to it yet)"};
    }
    if (const Result<> prepared = store->Prepare(); !prepared) {
        return Failure{prepared.error()};
    }
    return store;
}

Result<> LedgerDatabase::Prepare() {
    // These strings must live until the loop below is done, as the table keeps only pointers into
    // them.
    const std::string find = SelectCommandsWhere("id = ?1");
    const std::string pending = SelectCommandsWhere("state = 'pending'");
    const std::string inFlight = SelectCommandsWhere("state IN ('sending', 'sent')");
    const std::string undelivered = SelectCommandsWhere("state = 'settled' AND delivered = 0");
    // An id of 0 makes the insert's CASE yield NULL, for which SQLite picks the id; 7 is stored as
    // 7. nextId takes the larger of the sequence and the highest row, so with rows pruned,
    // sequence 12 and highest row 9 give 13. The "state <> 'settled'" conditions keep a first
    // outcome from being overwritten by a late mark.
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
        // PERSISTENT tells SQLite the statement will be kept long. The first failure ends the
        // loop; what was prepared by then is freed with m_stmt.
        if (sqlite3_prepare_v3(m_db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.target, nullptr) !=
            SQLITE_OK) {
            return Failure{Reason("cannot prepare its statements")};
        }
    }
    return {};
}

bool LedgerDatabase::Exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Call it right after the call that failed, since a later one on the connection replaces the
// error.
std::string LedgerDatabase::Reason(const char* what) const {
    return "ledger " + m_path + ": " + what + ": " + sql::Reason(m_db);
}

// Probe can reach the report with m_mutex held, so the report must not call back into the store's
// locking methods.
void LedgerDatabase::SetOutageReport(std::function<void(const std::string&)> report) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report = std::move(report);
}

bool LedgerDatabase::Writable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_inOutage;
}

bool LedgerDatabase::Probe() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_inOutage) {
        return true;
    }
    // Page 1 written again, as it is: as much room as a change of a command needs, at least.
    const std::string probe = "PRAGMA user_version = " + std::to_string(kLedgerSchemaVersion);
    // A probe that fails reports nothing, as the outage was told when it began.
    if (!Exec(probe.c_str())) {
        return false;
    }
    Succeeded(false);
    return true;
}

StoreResult LedgerDatabase::Fail(const char* what) {
    // A refused row (an id in use) says nothing of the file; anything else is an outage.
    if ((sqlite3_errcode(m_db) & 0xff) == SQLITE_CONSTRAINT) {
        // The low byte of an extended code is its primary one: 1555, a primary key in use, gives
        // 19, SQLITE_CONSTRAINT. The outage flag is left as it was.
        return {StoreResult::Failed, Reason(what)};
    }
    return FailWith(Reason(what));
}

// Only the change into an outage is reported: three failed writes and then a good one give two
// messages, one here and one from Succeeded. Each failure still returns its own error.
StoreResult LedgerDatabase::FailWith(const std::string& error) {
    StoreResult r{StoreResult::Failed, error};
    if (!m_inOutage) {
        m_inOutage = true;
        if (m_report) {
            m_report(r.error + "; commands are refused until it can be written again");
        }
    }
    return r;
}

// A write that altered no row ends an outage too, since the file took it; changed only chooses
// between Done and NoChange.
StoreResult LedgerDatabase::Succeeded(bool changed) {
    if (m_inOutage) {
        m_inOutage = false;
        if (m_report) {
            m_report("ledger " + m_path + ": written again");
        }
    }
    return {changed ? StoreResult::Done : StoreResult::NoChange, {}};
}

}  // namespace qvr::runner
