/*
 * Looks after a ledger's files on disk: checks the path and what lies beside it, keeps a record of
 * the highest id given, and makes a throwaway copy to look at. The id record has two checksummed
 * slots written in turn, so a write that is cut short leaves the newest whole one alone. Write
 * numbers its record from the sequence that Read left, so an existing record must be read first. A
 * lock on the same file shows whether a runner holds the ledger.
 */
#include "LedgerFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qvr::runner {

namespace {

// One slot of PATH-ids: magic, sequence, highest id given, open flag, checksum of the rest.
constexpr char kIdsMagic[8] = {'Q', 'V', 'R', 'L', 'I', 'D', 'S', '1'};
// Within a slot the magic is at 0, the sequence at 8, the highest id at 16 and the open flag at
// 24; zeros follow up to the checksum at 56.
constexpr std::size_t kSlotSize = 64;
constexpr std::size_t kChecksumAt = kSlotSize - 8;

std::uint64_t Checksum(const unsigned char* data, std::size_t size) {
    // FNV-1a: enough to tell a slot that was written whole from one that was cut short.
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return h;
}

// The lowest byte goes first whatever the machine's own order: 258 becomes 2, 1 and six zeros.
void PutU64(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

std::uint64_t GetU64(const unsigned char* at) {
    std::uint64_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: 2, 1 and six
    // zeros give 1 * 256 + 2 = 258.
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | at[i];
    }
    return v;
}

bool IsDiskFault(int e) {
    return e == ENOSPC || e == EIO || e == EDQUOT;
}

std::string Prefix(const std::string& path) {
    return "ledger " + path + ": ";
}

// A name beside the ledger: regular where it is. found: whether it is there.
bool CheckBeside(const std::string& ledger, const std::string& name, bool& found,
                 std::string& error) {
    // A link is seen as a link here and refused, even when it leads to a regular file. A missing
    // name passes, with found false.
    struct stat st {};
    found = lstat(name.c_str(), &st) == 0;
    if (found && !S_ISREG(st.st_mode)) {
        error = Prefix(ledger) + name + ": not a regular file";
        return false;
    }
    return true;
}

}  // namespace

LedgerFileNames LedgerFilesOf(const std::string& path) {
    return {path, path + "-wal", path + "-shm", path + "-ids"};
}

// Resolves a symlink, so that names made from the result lie beside the real file. A path that is
// no link, or whose target cannot be reached, comes back unchanged.
std::string LedgerFileOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0) {
        return path;
    }
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
        return path;
    }
    std::string resolved = real;
    // realpath allocated the text with malloc, so it is freed here, once copied.
    std::free(real);
    return resolved;
}

bool CheckLedgerPath(const std::string& path, LedgerPathFound& found, std::string& error) {
    found = LedgerPathFound{};
    const std::string prefix = Prefix(path);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        // For a link, this stat also replaces st with the target's data, so the checks below judge
        // the target.
        if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
            error = prefix + "a link to a file that cannot be reached: " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = prefix + "not a regular file";
            return false;
        }
        if (st.st_nlink > 1) {
            error = prefix + "the file has " + std::to_string(st.st_nlink) +
                    " names (hard links); a ledger has one, and each name would have a "
                    "write-ahead log of its own";
            return false;
        }
        found.exists = true;
        found.empty = st.st_size == 0;
        if (access(path.c_str(), R_OK | W_OK) != 0) {
            error = prefix + "cannot open: " + std::strerror(errno);
            return false;
        }
    } else if (errno != ENOENT) {
        error = prefix + "cannot open: " + std::strerror(errno);
        return false;
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare name such as "ledger.db" has no parent path; its directory is the current one.
    if (dir.empty()) {
        dir = ".";
    }
    if (stat(dir.c_str(), &st) != 0) {
        error = prefix + "its directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = prefix + "its directory " + dir + ": not a directory";
        return false;
    }
    // The log and its index are made beside the file, so the directory must take new files.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error = prefix + "its directory " + dir + " cannot be written: " + std::strerror(errno);
        return false;
    }
    const LedgerFileNames files = LedgerFilesOf(path);
    if (!CheckBeside(path, files.wal, found.walBeside, error) ||
        !CheckBeside(path, files.shm, found.shmBeside, error) ||
        !CheckBeside(path, files.ids, found.idsBeside, error)) {
        return false;
    }
    // Only the log and its index count against a missing or empty ledger. An ids file there is
    // merely reported in idsBeside, for the caller to judge.
    if ((!found.exists || found.empty) && (found.walBeside || found.shmBeside)) {
        error = prefix + (found.walBeside ? files.wal : files.shm) + " is there, but the ledger " +
                (found.exists ? "file is empty" : "file is missing") +
                ": the log belongs to a ledger that is gone; it is not taken for a new one";
        return false;
    }
    return true;
}

std::unique_ptr<LedgerIdMark> LedgerIdMark::OpenForRunner(const std::string& idsPath,
                                                          std::string& error, bool* retryable) {
    // A new file starts out empty, which Read takes as nothing given yet. O_NOFOLLOW makes the
    // open fail when the name is a symlink.
    const int fd = open(idsPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int e = errno;
        if (retryable) {
            *retryable = IsDiskFault(e);
        }
        error = "ledger " + idsPath + ": cannot open: " + std::strerror(e);
        return nullptr;
    }
    return std::unique_ptr<LedgerIdMark>(new LedgerIdMark(idsPath, fd));
}

std::unique_ptr<LedgerIdMark> LedgerIdMark::OpenToRead(const std::string& idsPath,
                                                       std::string& error) {
    // Without O_CREAT, looking leaves no file behind, and O_NONBLOCK keeps a FIFO of this name
    // from blocking the open.
    const int fd = open(idsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = "ledger " + idsPath + ": cannot open: " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<LedgerIdMark>(new LedgerIdMark(idsPath, fd));
}

LedgerIdMark::~LedgerIdMark() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool LedgerIdMark::LockForRunner(bool& heldElsewhere, std::string& error) {
    heldElsewhere = false;
    // The lock belongs to the open descriptor and ends when that is closed, also when the process
    // dies, so no stale lock needs clearing. LOCK_NB makes a held lock an immediate failure
    // instead of a wait.
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    const int e = errno;
    heldElsewhere = e == EWOULDBLOCK;
    error = "cannot lock " + m_path + ": " + std::strerror(e);
    return false;
}

// Tries a shared lock, which fails with EWOULDBLOCK while an exclusive one is held through another
// descriptor; probes do not block each other. Do not call it on the mark that took LockForRunner:
// the shared lock would replace the exclusive one, and the unlock would then drop it.
bool LedgerIdMark::HeldByRunner() {
    if (flock(m_fd, LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    flock(m_fd, LOCK_UN);
    return false;
}

bool LedgerIdMark::Read(LedgerIdState& state, std::string& error) {
    state = LedgerIdState{};
    unsigned char buf[2 * kSlotSize];
    const ssize_t n = pread(m_fd, buf, sizeof buf, 0);
    if (n < 0) {
        error = "ledger " + m_path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    if (n == 0) {
        // Sequence 0 makes the first Write number 1, which goes to slot 0.
        m_sequence = 0;
        return true;
    }
    bool any = false;
    for (std::size_t slot = 0; slot < 2; ++slot) {
        const unsigned char* s = buf + slot * kSlotSize;
        // A slot counts only when it is there in full, with its magic and a matching checksum.
        // After the first Write the file has 64 bytes, so slot 1, which needs 128, is skipped.
        if (static_cast<std::size_t>(n) < (slot + 1) * kSlotSize ||
            std::memcmp(s, kIdsMagic, sizeof kIdsMagic) != 0 ||
            GetU64(s + kChecksumAt) != Checksum(s, kChecksumAt)) {
            continue;
        }
        const std::uint64_t sequence = GetU64(s + 8);
        // The higher sequence wins: with 7 in slot 0 and 8 in slot 1, 8 is taken; if slot 1 is
        // damaged, 7 still stands.
        if (any && sequence <= m_sequence) {
            continue;
        }
        any = true;
        m_sequence = sequence;
        state.given = static_cast<std::int64_t>(GetU64(s + 16));
        state.open = s[24] != 0;
    }
    // A file with content but no whole slot is an error and not a fresh start, which would lose
    // track of the ids already given.
    if (!any) {
        error = "ledger " + m_path + ": damaged (no whole record of the ids given)";
        return false;
    }
    return true;
}

bool LedgerIdMark::Write(const LedgerIdState& state, std::string& error, bool* retryable) {
    unsigned char s[kSlotSize] = {};
    const std::uint64_t sequence = m_sequence + 1;
    std::memcpy(s, kIdsMagic, sizeof kIdsMagic);
    PutU64(s + 8, sequence);
    PutU64(s + 16, static_cast<std::uint64_t>(state.given));
    s[24] = state.open ? 1 : 0;
    PutU64(s + kChecksumAt, Checksum(s, kChecksumAt));
    // Slot 0 holds the odd sequences, slot 1 the even ones: the newest whole one stays.
    const off_t at = static_cast<off_t>((sequence % 2 == 1 ? 0 : 1) * kSlotSize);
    const ssize_t n = pwrite(m_fd, s, sizeof s, at);
    if (n != static_cast<ssize_t>(sizeof s) || fdatasync(m_fd) != 0) {
        // A short write sets no errno, so it is reported as a full disk; a failed pwrite or
        // fdatasync has its own error.
        const int e = n < 0 || n == static_cast<ssize_t>(sizeof s) ? errno : ENOSPC;
        if (retryable) {
            *retryable = true;
        }
        error = "ledger " + m_path + ": cannot record the ids given: " + std::strerror(e);
        return false;
    }
    // The sequence moves on only once the data is on disk. A retry after a failure therefore uses
    // the same slot again and leaves the last good one alone.
    m_sequence = sequence;
    return true;
}

std::unique_ptr<LedgerCopy> LedgerCopy::Make(const LedgerFileNames& files, bool withWal,
                                             std::string& error) {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) {
        base = "/tmp";
    }
    std::string dir = base + "/qvrhost-check-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so dir holds the real path afterwards.
    if (!mkdtemp(dir.data())) {
        error = "ledger " + files.db + ": cannot make a directory to look at a copy in " + base +
                ": " + std::strerror(errno);
        return nullptr;
    }
    // The object owns the directory before anything is copied, so returning null below also
    // removes it, with whatever was copied.
    std::unique_ptr<LedgerCopy> copy(new LedgerCopy());
    copy->m_dir = dir;
    copy->m_db = dir + "/ledger.db";
    const auto copyOne = [&](const std::string& from, const std::string& to) {
        std::filesystem::copy_file(from, to, ec);
        if (ec) {
            error =
                "ledger " + files.db + ": cannot copy " + from + " to look at it: " + ec.message();
            return false;
        }
        return true;
    };
    // The log takes the copied database's name plus "-wal", the same pairing that LedgerFilesOf
    // uses.
    if (!copyOne(files.db, copy->m_db) || (withWal && !copyOne(files.wal, copy->m_db + "-wal"))) {
        return nullptr;
    }
    return copy;
}

LedgerCopy::~LedgerCopy() {
    if (!m_dir.empty()) {
        std::error_code ec;
        // Passing ec keeps a file system error from being thrown out of the destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
}

}  // namespace qvr::runner
