/*
 * Wraps the SQLite calls that the ledger needs for binding, reading and one-value queries. Bytes
 * pass in both directions without conversion of their encoding. Errors are not stored here: Reason
 * and IsDiskFault read the connection's last one, so they must be called before anything else uses
 * that connection.
 */
#include "ledger/LedgerSql.h"

#include <sqlite3.h>

#include <cstdlib>

namespace qvr::runner::sql {

// The reset ends the statement's hold on the database, so an early return in the caller does not
// leave a read open.
Use::~Use() {
    sqlite3_reset(m_s);
    sqlite3_clear_bindings(m_s);
}

void BindBlob(sqlite3_stmt* s, int index, const void* data, std::size_t size) {
    // A null pointer would bind NULL, which a NOT NULL column refuses, and an empty buffer may
    // have one; "" with size 0 binds an empty blob.
    sqlite3_bind_blob(s, index, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
}

void BindBlob(sqlite3_stmt* s, int index, const std::string& text) {
    BindBlob(s, index, text.data(), text.size());
}

void BindText(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(s, column));
    // The length comes from SQLite, so zero bytes inside the value are kept.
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

Result<std::string> QueryText(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        return Failure{Reason(db)};
    }
    const int rc = sqlite3_step(s);
    std::string out;
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(s, 0);
        out = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return Failure{Reason(db)};
    }
    return out;
}

Result<std::int64_t> QueryInt(sqlite3* db, const char* sql) {
    const Result<std::string> text = QueryText(db, sql);
    if (!text) {
        return Failure{text.error()};
    }
    // A query without a row gives an empty text, which becomes 0.
    return static_cast<std::int64_t>(std::strtoll(text.value().c_str(), nullptr, 10));
}

std::string Reason(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

bool IsDiskFault(sqlite3* db) {
    // The low byte holds the primary code, so every kind of I/O error matches SQLITE_IOERR.
    const int rc = db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM;
    return rc == SQLITE_FULL || rc == SQLITE_IOERR || rc == SQLITE_NOMEM;
}

std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace qvr::runner::sql
