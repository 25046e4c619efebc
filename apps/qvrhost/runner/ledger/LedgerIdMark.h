// PATH-ids, the runner's own file beside a ledger (LedgerFiles.h): the highest id given, kept
// in two slots written in turn, each with a checksum, so that a write cut short by a power cut
// leaves the slot before it; and the lock that makes the ledger one runner's.
//
// The slots are the same bytes on every system (LedgerIdMark.cpp); opening, locking and the
// reads and writes themselves are the system's (posix/, win32/ LedgerFiles.cpp, beside the
// other calls on the ledger's files they share the system's errors and access lists with).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Result.h"

namespace qvr::runner {

struct LedgerIdState {
    std::int64_t given = 0;  // ids up to this one may have been given
    bool open = false;       // a runner had the ledger open and did not close it
};

class LedgerIdMark {
public:
    // Opens PATH-ids for the runner (created when missing, private to the runner's account as
    // CreatePrivateFile makes it); the reason when it cannot. retryable (when given) says
    // whether it is a fault of the disk rather than of the path.
    static Result<std::unique_ptr<LedgerIdMark>> OpenForRunner(const std::string& idsPath,
                                                               bool* retryable);
    // Opens an existing PATH-ids read-only, to look at it.
    static Result<std::unique_ptr<LedgerIdMark>> OpenToRead(const std::string& idsPath);
    ~LedgerIdMark();
    LedgerIdMark(const LedgerIdMark&) = delete;
    LedgerIdMark& operator=(const LedgerIdMark&) = delete;

    // The exclusive lock of the runner; heldElsewhere when another holds it.
    Result<> LockForRunner(bool& heldElsewhere);
    // Whether a runner holds the lock now (looked at without taking it for long).
    bool HeldByRunner();
    // The newest whole slot; an empty file is the state of nothing given. A failure when the
    // file has bytes and no slot is whole.
    Result<LedgerIdState> Read();
    // Writes the state into the older slot and waits until it is on the disk.
    Result<> Write(const LedgerIdState& state, bool* retryable = nullptr);

private:
    LedgerIdMark(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    // The system's part of Read and Write: bytes from an offset (how many, -1 on an error,
    // with its text), and a write that is on the disk when it returns (else the reason).
    long long ReadAt(unsigned char* data, std::size_t size, std::uint64_t offset,
                     std::string& reason);
    Result<> WriteKept(const unsigned char* data, std::size_t size, std::uint64_t offset);
    std::string m_path;
    int m_fd = -1;  // a C runtime descriptor on every system (on Windows, of the file's handle)
    std::uint64_t m_sequence = 0;  // of the newest slot read or written
};

}  // namespace qvr::runner
