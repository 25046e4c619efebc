// The ledger's database: every command the runner accepted, what became of it and whether its
// outcome reached the broker, in one SQLite file that survives a crash, a power cut and a
// restart.
//
// Each change is committed (WAL, synchronous=FULL) before the call returns, so a caller
// reports nothing the file does not hold. New commands and progress marks that arrive while a
// transaction is being committed go into the next one together (GroupCommit.h): one sync of
// the disk for all of them; a transaction that fails refuses every change in it, and none of
// them is in the file. A write that fails (disk full, I/O error) changes nothing and says so;
// the caller then refuses what it was asked. The file is the runner's alone: it is locked
// (flock, or LockFileEx on Windows: LedgerFiles.h) for as long as the store is open, and a
// file that is damaged or not a ledger is an error, never replaced.
//
// The write-ahead log is part of the ledger (LedgerFiles.h): a ledger whose log went missing
// or was cut is refused, and the highest id given is kept outside the log, so that no id is
// ever given twice. The checks of an existing file run on a private copy of it and its log:
// a file that fails them is left exactly as it was.
//
// Times are DateTime seconds since the zero date-time. Every statement is prepared once,
// with bound parameters.
//
// The class is defined in two files: LedgerDatabase.cpp opens the file (its lock, its checks,
// the statements) and follows the outage of a failed write; LedgerRows.cpp writes and reads
// the rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Result.h"
#include "host/DateTime.h"
#include "host/Text.h"
#include "ledger/GroupCommit.h"
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIdMark.h"
#include "ledger/LedgerSummary.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvr::runner {

// Where a command stands in the file.
enum class StoredState {
    Pending,  // waiting for its time or in its channel's pending list; never on the line
    Sending,  // its frame is about to be written (or was, and the runner did not see it)
    Sent,     // written, waiting for the answer
    Settled,  // it has its one outcome
};

const char* StoredStateName(StoredState state);

// The outcome a command gets when the runner stopped between writing it and settling it.
constexpr char kOutcomeInterrupted[] = "interrupted";

struct StoredCommand {
    std::int64_t id = 0;  // the ledger's, or given by the store
    std::string origin;   // who submitted it: "config", "socket", "broker"
    std::string ref;      // the submitter's own reference, may be empty
    int rtu = 0;
    std::string channel;  // UTF-8
    // What is sent (texts in GBK, as the command holds them).
    Text protocol = "LINK";
    int kind = 6;
    int param = 0;
    Text phone;
    bool exclusive = false;
    ByteBuffer payload;
    Text desc;
    int attemptsAllowed = 3;
    // What became of it.
    StoredState state = StoredState::Pending;
    DateTime acceptedAt;
    DateTime dueAt;
    DateTime sentAt;      // the last write
    int attempts = 0;     // writes so far
    int failures = 0;     // failed attempts so far
    std::string outcome;  // empty until settled
    DateTime settledAt;
    bool delivered = false;  // its outcome reached the broker
};

// The result of a change: done, nothing to change (no such command, or it is settled
// already), or the file could not be written (error says why, with the path).
struct StoreResult {
    enum Code { Done, NoChange, Failed };
    Code code = Failed;
    std::string error;

    StoreResult() = default;
    StoreResult(Code c, std::string why = {}) : code(c), error(std::move(why)) {}
    StoreResult(Failure failure) : code(Failed), error(std::move(failure.message)) {}  // NOLINT

    bool ok() const { return code != Failed; }
    bool done() const { return code == Done; }
};

// A command's standing to be written: its progress (state not Settled), or its one outcome.
struct StoredMark {
    std::int64_t id = 0;
    StoredState state = StoredState::Pending;
    int attempts = 0;
    int failures = 0;
    DateTime sentAt;      // progress: the last write; the zero date-time leaves it as it is
    std::string outcome;  // when Settled
    DateTime settledAt;
};

// What start-up found, after it settled the interrupted commands.
struct StoreRecovery {
    std::vector<StoredCommand> pending;      // go back into their channels, in id order
    std::vector<StoredCommand> interrupted;  // settled now as "interrupted"
    std::vector<StoredCommand> undelivered;  // settled, outcome not yet at the broker
};

class LedgerDatabase {
public:
    // Opens (creating when missing) the file for the runner: holds its lock, checks it,
    // sets WAL mode. The reason (with the path and SQLite's) when it is held by another
    // runner, damaged, not a ledger, its log is missing or cut, or it cannot be created.
    // retryable (when given): the failure is one of the disk (full, I/O error) that may pass,
    // not one of the file or the path. vfs: the SQLite VFS to use, null for the default one.
    static Result<std::unique_ptr<LedgerDatabase>> Open(const std::string& path,
                                                        const char* vfs = nullptr,
                                                        bool* retryable = nullptr);
    // Opens an existing file read-only, without its lock, to look at it while its runner
    // runs. Nothing is changed.
    static Result<std::unique_ptr<LedgerDatabase>> OpenReadOnly(const std::string& path);

    ~LedgerDatabase();
    LedgerDatabase(const LedgerDatabase&) = delete;
    LedgerDatabase& operator=(const LedgerDatabase&) = delete;

    const std::string& Path() const { return m_path; }

    // A write that fails starts an outage, told once through this; the next write that
    // succeeds ends it, told once too.
    void SetOutageReport(std::function<void(const std::string&)> report);
    // No outage since the last write.
    bool Writable();
    // In an outage, a write that changes nothing of the ledger's content, to learn whether the
    // file takes writes again (which ends the outage); true when it does.
    bool Probe();

    // Records a new pending command under command.id, or under a new id when that is 0; on
    // success command.id holds its id. An id in use is refused. Committed with whatever else
    // waits to be written meanwhile.
    StoreResult Insert(StoredCommand& command);
    // Records several new commands in one transaction, as Insert each: one whose id is in use
    // is refused alone; when the transaction fails every one is refused and none is recorded.
    std::vector<StoreResult> InsertAll(std::vector<StoredCommand>& commands);
    // The command's progress: its state (not Settled), writes and failures so far, and the
    // time of the last write (the zero date-time leaves it as it is). NoChange when settled.
    // Committed with whatever else waits to be written meanwhile.
    StoreResult Progress(std::int64_t id, StoredState state, int attempts, int failures,
                         DateTime sentAt = DateTime());
    // Several commands' marks in one transaction, in their order (a command's later mark on
    // top of its earlier one), committed with whatever else waits to be written meanwhile:
    // each one's result, NoChange for progress or an outcome of a command settled already.
    // When the transaction fails every one is refused and none is written.
    std::vector<StoreResult> WriteMarks(const std::vector<StoredMark>& marks);
    // Gives the command its one outcome. NoChange when it had one already.
    StoreResult Settle(std::int64_t id, const std::string& outcome, DateTime at, int attempts,
                       int failures);
    StoreResult MarkDelivered(std::int64_t id);
    // Settled commands settled before that time leave the file; how many did.
    StoreResult Prune(DateTime settledBefore, std::int64_t* removed = nullptr);

    // At start, in one transaction: sending and sent commands are settled "interrupted" (at
    // `now`, their attempts kept); then what is pending, what was interrupted, and what
    // outcomes the broker has not had.
    StoreResult Recover(DateTime now, StoreRecovery& out);

    // The id after every one the file ever gave or holds (pruned ones included); 0 when the
    // file cannot be read.
    std::int64_t NextId();
    std::optional<StoredCommand> Find(std::int64_t id);
    // The id of the first command with that ref accepted after `since`; 0 when none
    // (or the file cannot be read).
    std::int64_t FindRef(const std::string& ref, DateTime since);
    // The settled commands whose outcome has not reached the broker, in id order.
    std::vector<StoredCommand> Undelivered();
    StoreSummary Summarize();
    // How many transactions of new commands and progress marks were committed so far.
    std::int64_t GroupCommits() const { return m_group.Batches(); }

private:
    friend Result<std::string> DescribeLedgerFile(const std::string& path);
    // Every statement, prepared once (LedgerDatabase.cpp).
    struct Statements {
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

        sqlite3_stmt** All[14] = {&nextId,      &insert, &progress, &settle,   &delivered,
                                  &prune,       &find,   &pending,  &inFlight, &interrupt,
                                  &undelivered, &states, &outcomes, &findRef};

        ~Statements();
    };
    // The id mark and its lock.
    struct Files {
        LedgerFileNames names;
        std::unique_ptr<LedgerIdMark> ids;
        std::int64_t given = 0;  // as PATH-ids holds it
    };
    // What the checks of an existing file found.
    struct Inspection {
        std::int64_t highest = 0;
        StoreSummary summary;
    };

    // One change of a group commit: a new command, or a command's mark.
    struct Change {
        StoredCommand* command = nullptr;  // a new command; else the mark of id
        std::int64_t id = 0;
        StoredMark mark;
        StoreResult result;
    };

    LedgerDatabase(std::string path, sqlite3* db);
    // Commits the changes in one transaction (the store's lock taken), and gives each its
    // result.
    void CommitChanges(const std::vector<Change*>& changes);
    // Under the lock, inside the transaction: one change; fault when it failed in a way that
    // fails the whole transaction (anything but a refused row).
    StoreResult ApplyLocked(Change& change, bool& fault);
    // The checks of an existing file, on a private copy of it and its log.
    static Result<Inspection> Inspect(const std::string& path, bool withWal, bool summarize,
                                      bool& diskFault);
    Result<> Prepare();
    // The highest id the file gave or holds; -1 when it cannot be read.
    std::int64_t HighestInFile();
    std::int64_t NextIdLocked();
    // The reason of the connection's last error, with the path.
    std::string Reason(const char* what) const;
    StoreResult Fail(const char* what);
    StoreResult FailWith(const std::string& error);
    StoreResult Succeeded(bool changed);
    bool Exec(const char* sql);
    // Every row of a query; ok (when given) false when reading failed part way.
    std::vector<StoredCommand> Select(sqlite3_stmt* statement, bool* ok = nullptr);

    std::string m_path;
    sqlite3* m_db = nullptr;
    std::unique_ptr<Statements> m_stmt;
    std::unique_ptr<Files> m_files;  // null for a look at the file
    std::function<void(const std::string&)> m_report;
    bool m_inOutage = false;
    std::mutex m_mutex;  // a leaf: the store calls nothing of the runner's while holding it
    GroupCommit<Change> m_group;
};

}  // namespace qvr::runner
