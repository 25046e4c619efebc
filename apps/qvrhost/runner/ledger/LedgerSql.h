// What the ledger's files do with SQLite itself: statements used and reset, texts and bytes
// bound and read as they are, one-value queries, and the reason of a connection's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Result.h"
#include "host/DateTime.h"
#include "host/Text.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvr::runner::sql {

// Resets a statement and clears its parameters when it goes out of scope.
class Use {
public:
    explicit Use(sqlite3_stmt* s) : m_s(s) {}
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* operator*() const { return m_s; }

private:
    sqlite3_stmt* m_s;
};

// Texts are bound as blobs: GBK bytes are not UTF-8, and SQLite must keep them as they are.
void BindBlob(sqlite3_stmt* s, int index, const void* data, std::size_t size);
void BindBlob(sqlite3_stmt* s, int index, const std::string& text);
void BindText(sqlite3_stmt* s, int index, const std::string& text);

std::string ColumnText(sqlite3_stmt* s, int column);
ByteBuffer ColumnBytes(sqlite3_stmt* s, int column);
DateTime ColumnTime(sqlite3_stmt* s, int column);

// One value of a one-row PRAGMA or query (empty when it has no row); a failure says nothing
// more: the caller names what it asked for and reads the reason with Reason.
Result<std::string> QueryText(sqlite3* db, const char* sql);
Result<std::int64_t> QueryInt(sqlite3* db, const char* sql);

// The connection's last error ("out of memory" without a connection).
std::string Reason(sqlite3* db);
// Whether the connection's last error is one of the disk (full, I/O error, out of memory),
// which may pass, rather than one of the file.
bool IsDiskFault(sqlite3* db);
// Line breaks and tabs as spaces: SQLite's text on one line of the runner's.
std::string OneLine(std::string text);

}  // namespace qvr::runner::sql
