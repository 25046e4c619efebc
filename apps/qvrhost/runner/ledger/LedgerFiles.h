// The files that make up a ledger, beside its path PATH: the SQLite file itself, its
// write-ahead log PATH-wal and the log's index PATH-shm (both SQLite's), and PATH-ids, the
// runner's own: the highest id it ever gave and whether it left the ledger open (a stop
// without closing it). PATH-ids is written before an id is given, outside the log's reach, so
// that a log deleted or cut can never give an id twice; it is also the file the runner locks.
//
// What is looked at here is looked at the same way by `qvrhost --check` and by the start, and
// nothing here writes to the ledger's files except the id mark, and that only for the runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
// beside a ledger file that is missing or empty. False with the reason, the path named.
bool CheckLedgerPath(const std::string& path, LedgerPathFound& found, std::string& error);

// The highest id given, kept in PATH-ids in two slots written in turn, each with a checksum,
// so that a write cut short by a power cut leaves the slot before it.
struct LedgerIdState {
    std::int64_t given = 0;  // ids up to this one may have been given
    bool open = false;       // a runner had the ledger open and did not close it
};

class LedgerIdMark {
public:
    // Opens PATH-ids for the runner (created when missing, private to the runner's account as
    // CreatePrivateFile makes it). Null with the reason;
    // retryable (when given) says whether it is a fault of the disk rather than of the path.
    static std::unique_ptr<LedgerIdMark> OpenForRunner(const std::string& idsPath,
                                                       std::string& error, bool* retryable);
    // Opens an existing PATH-ids read-only, to look at it. Null when it cannot be opened.
    static std::unique_ptr<LedgerIdMark> OpenToRead(const std::string& idsPath, std::string& error);
    ~LedgerIdMark();
    LedgerIdMark(const LedgerIdMark&) = delete;
    LedgerIdMark& operator=(const LedgerIdMark&) = delete;

    // The exclusive lock of the runner; false, with heldElsewhere, when another holds it.
    bool LockForRunner(bool& heldElsewhere, std::string& error);
    // Whether a runner holds the lock now (looked at without taking it for long).
    bool HeldByRunner();
    // The newest whole slot; an empty file is the state of nothing given. False when the file
    // has bytes and no slot is whole.
    bool Read(LedgerIdState& state, std::string& error);
    // Writes the state into the older slot and waits until it is on the disk.
    bool Write(const LedgerIdState& state, std::string& error, bool* retryable = nullptr);

private:
    LedgerIdMark(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    // The system's part of Read and Write: bytes from an offset (how many, -1 on an error,
    // with its text), and a write that is on the disk when it returns.
    long long ReadAt(unsigned char* data, std::size_t size, std::uint64_t offset,
                     std::string& reason);
    bool WriteKept(const unsigned char* data, std::size_t size, std::uint64_t offset,
                   std::string& reason);
    std::string m_path;
    int m_fd = -1;  // a C runtime descriptor on every system (on Windows, of the file's handle)
    std::uint64_t m_sequence = 0;  // of the newest slot read or written
};

// A new empty file at path that only the runner's account may read and write: mode 0600, or
// on Windows an ACL that admits only SYSTEM, the Administrators and that account. Fails when
// the path is there. False with the reason (without the path); diskFault says whether it is a
// fault of the disk.
bool CreatePrivateFile(const std::string& path, std::string& reason, bool& diskFault);
// Puts the file from in the place of to (which may be there) and waits until the directory
// keeps the change. False with the reason, as CreatePrivateFile.
bool MoveIntoPlace(const std::string& from, const std::string& to, std::string& reason,
                   bool& diskFault);
// Removes the file when it is there.
void RemoveFile(const std::string& path);
// The files SQLite made beside the ledger (its log and the log's index), given the ledger's
// own protection where the system does not do that by itself (on Windows they take their
// directory's ACL when made). False with the reason.
bool ProtectLikeLedger(const LedgerFileNames& files, std::string& reason);

// A private copy of the ledger file and its log, in a new directory under the system's
// temporary directory, removed with it: SQLite may recover the log and build its index there
// while the ledger's own files are only read.
class LedgerCopy {
public:
    static std::unique_ptr<LedgerCopy> Make(const LedgerFileNames& files, bool withWal,
                                            std::string& error);
    ~LedgerCopy();
    LedgerCopy(const LedgerCopy&) = delete;
    LedgerCopy& operator=(const LedgerCopy&) = delete;
    const std::string& Path() const { return m_db; }

private:
    LedgerCopy() = default;
    std::string m_dir;
    std::string m_db;
};

}  // namespace qvr::runner
