// What makes an SQLite file a ledger: its tables, its marks (application id "QVRL", schema
// version), the checks an existing file passes before it is taken, the making of a new one,
// and the words of a refusal, the same at the start and in `qvrhost --check`.
#pragma once

#include <cstdint>
#include <string>

#include "core/Result.h"
#include "ledger/LedgerDatabase.h"
#include "ledger/LedgerFiles.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvr::runner {

constexpr int kLedgerSchemaVersion = 1;

// A command takes about a dozen pages of log over its four changes (4 KiB each): a checkpoint
// every 64 pages keeps the log near 256 KiB, and the log is cut back to that size after it,
// so that it never grows to fill a small disk by itself.
constexpr int kWalCheckpointPages = 64;
constexpr int kWalSizeLimitBytes = 256 * 1024;

// The index of the refs, made on files that were written before it existed.
extern const char kLedgerRefIndex[];

// "SELECT <every column of a command> FROM command WHERE condition ORDER BY id".
std::string SelectCommandsWhere(const char* condition);
// A row of such a select.
StoredCommand ReadCommandRow(sqlite3_stmt* s);
// The state of the state column's text.
StoredState StoredStateNamed(const std::string& name);

// A file is ours (the value: false), or empty and new (true), or it is refused (the reason,
// the path named). diskFault (of the connection) is the caller's to ask.
Result<bool> CheckLedgerIdentity(sqlite3* db, const std::string& path);
// SQLite's own check of its pages; damage is refused with SQLite's words on one line.
Result<> CheckLedgerIntegrity(sqlite3* db, const std::string& path);

// A new ledger at path: made beside it under another name and renamed into place once whole,
// so that the path is either missing or a whole ledger, never a file a crash left half made.
// diskFault: whether a failure is one of the disk.
Result<> CreateLedgerFile(const std::string& path, const char* vfs, bool& diskFault);

// The refusals of a ledger whose log lost what it held.
std::string LedgerGoneWhileOpen(const LedgerFileNames& files);
std::string LedgerWalMissing(const LedgerFileNames& files);
std::string LedgerIdsAhead(const LedgerFileNames& files, std::int64_t given, std::int64_t highest);

}  // namespace qvr::runner
