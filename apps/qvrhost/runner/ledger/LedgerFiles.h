// The files that make up a ledger, beside its path PATH: the SQLite file itself, its
// write-ahead log PATH-wal and the log's index PATH-shm (both SQLite's), and PATH-ids, the
// runner's own: the highest id it ever gave and whether it left the ledger open (a stop
// without closing it). PATH-ids is written before an id is given, outside the log's reach, so
// that a log deleted or cut can never give an id twice; it is also the file the runner locks
// (LedgerIdMark.h).
//
// What is looked at here is looked at the same way by `qvrhost --check` and by the start, and
// nothing here writes to the ledger's files except the id mark, and that only for the runner.
// The checks every system makes alike are in LedgerFiles.cpp; what each system does its own
// way is in posix/ and win32/ LedgerFiles.cpp.
#pragma once

#include <memory>
#include <string>

#include "core/Result.h"

namespace qvr::runner {

struct LedgerFileNames {
    std::string db;
    std::string wal;
    std::string shm;
    std::string ids;
};

LedgerFileNames LedgerFilesOf(const std::string& path);

// The file a ledger path names: a link to a file is followed to it, because SQLite keeps the
// log beside the file it opens, not beside the link. Any other path as it is.
std::string LedgerFileOf(const std::string& path);

// What the path holds, once it passed CheckLedgerPath.
struct LedgerPathFound {
    bool exists = false;  // a regular file (through a link, when the path is one)
    bool empty = false;   // exists with no byte in it
    bool walBeside = false;
    bool shmBeside = false;
    bool idsBeside = false;
};

// The path is a regular file or absent, with one name; its directory is a directory the runner
// can write; PATH-wal, PATH-shm and PATH-ids are regular files where they are; a log is never
// beside a ledger file that is missing or empty. Else the reason, the path named.
Result<LedgerPathFound> CheckLedgerPath(const std::string& path);

// A new empty file at path that only the runner's account may read and write: mode 0600, or
// on Windows an ACL that admits only SYSTEM, the Administrators and that account. Fails when
// the path is there. The reason is without the path; diskFault says whether it is a fault of
// the disk.
Result<> CreatePrivateFile(const std::string& path, bool& diskFault);
// Puts the file from in the place of to (which may be there) and waits until the directory
// keeps the change. Fails as CreatePrivateFile.
Result<> MoveIntoPlace(const std::string& from, const std::string& to, bool& diskFault);
// Removes the file when it is there.
void RemoveFile(const std::string& path);
// The files SQLite made beside the ledger (its log and the log's index), given the ledger's
// own protection where the system does not do that by itself (on Windows they take their
// directory's ACL when made).
Result<> ProtectLikeLedger(const LedgerFileNames& files);

// A private copy of the ledger file and its log, in a new directory under the system's
// temporary directory, removed with it: SQLite may recover the log and build its index there
// while the ledger's own files are only read.
class LedgerCopy {
public:
    static Result<std::unique_ptr<LedgerCopy>> Make(const LedgerFileNames& files, bool withWal);
    ~LedgerCopy();
    LedgerCopy(const LedgerCopy&) = delete;
    LedgerCopy& operator=(const LedgerCopy&) = delete;
    const std::string& Path() const { return m_db; }

private:
    LedgerCopy() = default;
    std::string m_dir;
    std::string m_db;
};

// The system's part of the checks above (posix/, win32/ LedgerFiles.cpp).
namespace ledger_system {
// The path itself (a regular file of one name the runner may open, or absent) and its
// directory (one that takes new files, where the system can tell): what the path holds, or
// the reason, the path named.
Result<LedgerPathFound> CheckFileAndDirectory(const std::string& path);
// A new directory under the system's temporary directory, private to this look at ledger; its
// path, or the reason.
Result<std::string> MakeCopyDirectory(const std::string& ledger);
}  // namespace ledger_system

}  // namespace qvr::runner
