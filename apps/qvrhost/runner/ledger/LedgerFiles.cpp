/*
 * Derives the names of the files beside a ledger, decides whether a ledger path can be used, and
 * makes throwaway copies to look at. CheckLedgerPath runs the system's own check first and adds to
 * its result what it learns about the companion files, so a fault of the path itself is told
 * before one of its neighbours. A copy takes its directory from the system's part and lives as
 * long as its LedgerCopy object.
 */
#include "ledger/LedgerFiles.h"

#include <filesystem>
#include <system_error>

namespace qvr::runner {

namespace {

std::string Prefix(const std::string& path) {
    return "ledger " + path + ": ";
}

// A name beside the ledger: a regular file where it is (a link is not one). found: whether it
// is there.
Result<> CheckBeside(const std::string& ledger, const std::string& name, bool& found) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(std::filesystem::u8path(name), ec);
    // found is false both for an absent name and for a lookup that failed; neither is a failure
    // here.
    found = !ec && std::filesystem::exists(st);
    if (found && !std::filesystem::is_regular_file(st)) {
        return Failure{Prefix(ledger) + name + ": not a regular file"};
    }
    return {};
}

}  // namespace

LedgerFileNames LedgerFilesOf(const std::string& path) {
    return {path, path + "-wal", path + "-shm", path + "-ids"};
}

Result<LedgerPathFound> CheckLedgerPath(const std::string& path) {
    Result<LedgerPathFound> checked = ledger_system::CheckFileAndDirectory(path);
    if (!checked) {
        return checked;
    }
    LedgerPathFound found = checked.value();
    const LedgerFileNames files = LedgerFilesOf(path);
    Result<> beside = CheckBeside(path, files.wal, found.walBeside);
    if (beside) {
        beside = CheckBeside(path, files.shm, found.shmBeside);
    }
    if (beside) {
        beside = CheckBeside(path, files.ids, found.idsBeside);
    }
    if (!beside) {
        return Failure{beside.error()};
    }
    // Only the log and its index count: a missing ledger with nothing but PATH-ids beside it
    // passes, with idsBeside set. When both are there, the message names the log.
    if ((!found.exists || found.empty) && (found.walBeside || found.shmBeside)) {
        return Failure{Prefix(path) + (found.walBeside ? files.wal : files.shm) +
                       " is there, but the ledger " +
                       (found.exists ? "file is empty" : "file is missing") +
                       ": the log belongs to a ledger that is gone; it is not taken for a new "
                       "one"};
    }
    return found;
}

Result<std::unique_ptr<LedgerCopy>> LedgerCopy::Make(const LedgerFileNames& files, bool withWal) {
    Result<std::string> dir = ledger_system::MakeCopyDirectory(files.db);
    if (!dir) {
        return Failure{dir.error()};
    }
    // The object owns the directory from here on, so each failed return below also removes what
    // was copied so far.
    std::unique_ptr<LedgerCopy> copy(new LedgerCopy());
    copy->m_dir = dir.value();
    copy->m_db = (std::filesystem::u8path(copy->m_dir) / "ledger.db").u8string();
    const auto copyOne = [&](const std::string& from, const std::string& to) -> Result<> {
        std::error_code ec;
        std::filesystem::copy_file(std::filesystem::u8path(from), std::filesystem::u8path(to), ec);
        if (ec) {
            return Failure{"ledger " + files.db + ": cannot copy " + from +
                           " to look at it: " + ec.message()};
        }
        return {};
    };
    if (Result<> copied = copyOne(files.db, copy->m_db); !copied) {
        return Failure{copied.error()};
    }
    if (withWal) {
        // SQLite looks for a log under the database's own name plus -wal, so the copy has to be
        // ledger.db-wal. The index is not copied, since SQLite can build it from the log.
        if (Result<> copied = copyOne(files.wal, copy->m_db + "-wal"); !copied) {
            return Failure{copied.error()};
        }
    }
    return copy;
}

LedgerCopy::~LedgerCopy() {
    if (!m_dir.empty()) {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing a filesystem_error out of the
        // destructor.
        std::filesystem::remove_all(std::filesystem::u8path(m_dir), ec);
    }
}

}  // namespace qvr::runner
