// The ledger's files on Windows. Paths are UTF-8 inside the runner and wide at every call.
//
// What the POSIX checks become here:
// - the lock of PATH-ids is LockFileEx on one byte far past the slots, so that the runner's own
//   reads and writes and a look by --check never meet the lock (Windows' locks are mandatory);
// - mode 0600 is an ACL that admits only SYSTEM, the Administrators and the account running
//   qvrhost, given to the ledger file and PATH-ids as they are made and to SQLite's log and
//   its index once they are there;
// - one name per file is checked with the file's link count, as on Linux;
// - a link (a symbolic link or junction) as PATH-ids is refused, as O_NOFOLLOW does;
// - whether the directory takes new files is found when the first file is made there (Windows
//   has no access() for a directory's ACL); sticky directories do not exist on Windows.
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIdMark.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/win32/WideText.h"

namespace qvr::runner {

namespace {

// The byte PATH-ids' lock is taken on: 2^62, far past the two slots.
constexpr DWORD kLockOffsetHigh = 0x40000000;

// The system allocates the message itself, so text receives a pointer that must go back through
// LocalFree, which accepts null when no message was found. System messages end in a full stop and
// a line break, which are trimmed so that the text fits inside a longer sentence. A code without a
// message is reported by its number.
std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length > 0 ? Utf8FromWide(text, length) : std::string();
    LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "Windows error " + std::to_string(code) : out;
}

// The answer goes out as retryable or diskFault, so a full or failing disk can be told from, say,
// a denied access.
bool IsDiskFault(DWORD code) {
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_WRITE_FAULT ||
           code == ERROR_READ_FAULT || code == ERROR_CRC;
}

std::string Prefix(const std::string& path) {
    return "ledger " + path + ": ";
}

// The security descriptor of the ledger's files: a protected DACL (nothing inherited) that
// allows all access to SYSTEM, the Administrators and the account of this process.
class PrivateDescriptor {
public:
    PrivateDescriptor() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            m_error = GetLastError();
            return;
        }
        // The first query is expected to fail and only leaves the needed byte count in size. The
        // second fills the buffer, and the SID that TOKEN_USER points to lies inside it, so the
        // buffer must live until the SID has been turned into text.
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string buffer(size, '\0');
        wchar_t* sid = nullptr;
        if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size) ||
            !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            // Read before CloseHandle, which could overwrite the thread's last error.
            m_error = GetLastError();
            CloseHandle(token);
            return;
        }
        CloseHandle(token);
        // P cuts off inheritance, and each A entry grants FA, full file access: to SY (SYSTEM), to
        // BA (the Administrators) and to the account's own SID in text form. The SID is copied
        // into the string here, so its buffer can be freed next.
        const std::wstring sddl =
            L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &m_descriptor, nullptr)) {
            m_error = GetLastError();
            m_descriptor = nullptr;
        }
    }
    ~PrivateDescriptor() {
        if (m_descriptor) {
            LocalFree(m_descriptor);
        }
    }
    PrivateDescriptor(const PrivateDescriptor&) = delete;
    PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;

    // Null, with Error(), when the descriptor could not be made.
    SECURITY_ATTRIBUTES* Attributes() {
        if (!m_descriptor) {
            return nullptr;
        }
        // The structure points at the descriptor this object owns, so the object must outlive the
        // CreateFileW call that uses it. FALSE keeps child processes from inheriting the handle.
        m_attributes = {sizeof m_attributes, m_descriptor, FALSE};
        return &m_attributes;
    }
    PSECURITY_DESCRIPTOR Descriptor() const { return m_descriptor; }
    std::string Error() const {
        return "cannot make the file's access list: " + ErrorText(m_error);
    }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes{};
    DWORD m_error = ERROR_SUCCESS;
};

// The handle is only borrowed: the descriptor still owns it, and closing it here would leave m_fd
// pointing at a dead handle.
HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The C runtime descriptor that owns the handle from here; -1 (the handle closed) when none.
int DescriptorOf(HANDLE handle, int flags) {
    // After success _close also closes the handle, so nobody may call CloseHandle on it. After
    // failure errno still tells the callers why, since CloseHandle reports through GetLastError
    // instead.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
    }
    return fd;
}

// Splits a 64-bit offset into the two halves Windows wants: 0x100000010 becomes Offset 0x10 and
// OffsetHigh 1. Carrying the offset in each call means no read or write depends on the handle's
// current file position.
OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

// Only the last component is tested for being a link; a plain file, a missing one or a link whose
// target is gone keeps the path as given. Otherwise canonical follows the whole chain and also
// resolves linked directories on the way. If that fails, the given path is returned rather than an
// error.
std::string LedgerFileOf(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::u8path(path);
    if (!std::filesystem::is_symlink(p, ec) || !std::filesystem::exists(p, ec)) {
        return path;
    }
    const std::filesystem::path real = std::filesystem::canonical(p, ec);
    return ec ? path : real.u8string();
}

namespace ledger_system {

Result<LedgerPathFound> CheckFileAndDirectory(const std::string& path) {
    LedgerPathFound found;
    const std::string prefix = Prefix(path);
    const std::wstring wide = WideFromUtf8(path);
    // For a link these are the attributes of the link itself, not of its target. That lets a
    // dangling link get past this test and be reported below as a link that cannot be reached,
    // instead of passing for a missing file.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Opened as the store will open it; a link is followed to its file.
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        // FILE_FLAG_BACKUP_SEMANTICS lets the open succeed on a directory too, so that it is
        // refused below as not a regular file instead of failing here with an access error.
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            return Failure{prefix +
                           ((attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                                ? "a link to a file that cannot be reached: "
                                : "cannot open: ") +
                           ErrorText(e)};
        }
        // The handle was opened through the link, so the type, link count and size below belong to
        // the target file.
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = GetFileInformationByHandle(h, &info) != 0;
        const DWORD type = GetFileType(h);
        CloseHandle(h);
        if (!known || type != FILE_TYPE_DISK ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return Failure{prefix + "not a regular file"};
        }
        if (info.nNumberOfLinks > 1) {
            return Failure{prefix + "the file has " + std::to_string(info.nNumberOfLinks) +
                           " names (hard links); a ledger has one, and each name would have a "
                           "write-ahead log of its own"};
        }
        found.exists = true;
        // Both halves count: a file of exactly 4 GiB has a low half of 0 and a high half of 1, and
        // is not empty.
        found.empty = info.nFileSizeHigh == 0 && info.nFileSizeLow == 0;
    } else {
        // A missing file is a valid finding and leaves exists unset. ERROR_PATH_NOT_FOUND passes
        // as well, because the directory check below then names the directory that is at fault.
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
            return Failure{prefix + "cannot open: " + ErrorText(e)};
        }
    }
    // A bare name such as "a.db" has no parent path, so the current directory is checked in its
    // place.
    std::filesystem::path dirPath = std::filesystem::u8path(path).parent_path();
    const std::string dir = dirPath.empty() ? std::string(".") : dirPath.u8string();
    const DWORD dirAttributes = GetFileAttributesW(WideFromUtf8(dir).c_str());
    if (dirAttributes == INVALID_FILE_ATTRIBUTES) {
        return Failure{prefix + "its directory " + dir + ": " + ErrorText(GetLastError())};
    }
    if (!(dirAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Failure{prefix + "its directory " + dir + ": not a directory"};
    }
    return found;
}

}  // namespace ledger_system

Result<std::unique_ptr<LedgerIdMark>> LedgerIdMark::OpenForRunner(const std::string& idsPath,
                                                                  bool* retryable) {
    if (retryable) {
        *retryable = false;
    }
    PrivateDescriptor descriptor;
    SECURITY_ATTRIBUTES* attributes = descriptor.Attributes();
    if (!attributes) {
        return Failure{"ledger " + idsPath + ": " + descriptor.Error()};
    }
    // OPEN_ALWAYS creates the file or opens the one there, and the access list applies only when
    // it is created. Sharing reads and writes lets a second process open it too, so LockForRunner
    // decides who holds it, not the open. Without FILE_SHARE_DELETE the file cannot be renamed or
    // deleted while this handle is open.
    HANDLE h = CreateFileW(WideFromUtf8(idsPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, attributes, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (retryable) {
            *retryable = IsDiskFault(e);
        }
        return Failure{"ledger " + idsPath + ": cannot open: " + ErrorText(e)};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // FILE_FLAG_OPEN_REPARSE_POINT opened the link itself, so its reparse attribute is visible
    // here. Without that flag the target would have been opened and this test would see an
    // ordinary file.
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        return Failure{"ledger " + idsPath +
                       ": cannot open: not a regular file of its own (a link)"};
    }
    // From here the descriptor owns the handle, and DescriptorOf has already closed it on failure,
    // so the error path must not close it again.
    const int fd = DescriptorOf(h, _O_RDWR);
    if (fd < 0) {
        return Failure{"ledger " + idsPath + ": cannot open: " + std::strerror(errno)};
    }
    return std::unique_ptr<LedgerIdMark>(new LedgerIdMark(idsPath, fd));
}

Result<std::unique_ptr<LedgerIdMark>> LedgerIdMark::OpenToRead(const std::string& idsPath) {
    // OPEN_EXISTING makes sure that a look never creates the file. FILE_SHARE_WRITE is required:
    // the runner's handle has write access, and an open that did not share it would fail with a
    // sharing violation.
    HANDLE h =
        CreateFileW(WideFromUtf8(idsPath).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return Failure{"ledger " + idsPath + ": cannot open: " + ErrorText(GetLastError())};
    }
    const int fd = DescriptorOf(h, _O_RDONLY);
    if (fd < 0) {
        return Failure{"ledger " + idsPath + ": cannot open: " + std::strerror(errno)};
    }
    return std::unique_ptr<LedgerIdMark>(new LedgerIdMark(idsPath, fd));
}

LedgerIdMark::~LedgerIdMark() {
    if (m_fd >= 0) {
        _close(m_fd);
    }
}

// Windows allows a lock beyond the end of the file, so the file does not grow. The call does not
// wait; heldElsewhere tells a lock held through another handle from any other failure. Once taken,
// the lock stays until the destructor closes the descriptor, so this object must live as long as
// the lock is needed.
Result<> LedgerIdMark::LockForRunner(bool& heldElsewhere) {
    heldElsewhere = false;
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(HandleOf(m_fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
        return {};
    }
    const DWORD e = GetLastError();
    heldElsewhere = e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING;
    return Failure{"cannot lock " + m_path + ": " + ErrorText(e)};
}

// Probes by trying to take the same byte. The lock asked for is shared, so two probes at once do
// not mistake each other for the runner, while the runner's exclusive lock still refuses it.
bool LedgerIdMark::HeldByRunner() {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(HandleOf(m_fd), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD e = GetLastError();
        return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING;
    }
    // The probe's lock is given back at once, or it would keep a runner from locking. Offset and
    // length must match the locked range exactly.
    OVERLAPPED again{};
    again.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(HandleOf(m_fd), 0, 1, 0, &again);
    return false;
}

// Returns the bytes read, 0 at the end of the file, or -1 with reason set. The count may be short:
// asking for 16 bytes at offset 8 of a 16-byte file returns 8.
long long LedgerIdMark::ReadAt(unsigned char* data, std::size_t size, std::uint64_t offset,
                               std::string& reason) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    if (!ReadFile(HandleOf(m_fd), data, static_cast<DWORD>(size), &n, &at)) {
        const DWORD e = GetLastError();
        // With an explicit offset, a read that starts at or past the end fails with this code
        // instead of succeeding with no bytes.
        if (e == ERROR_HANDLE_EOF) {
            return 0;
        }
        reason = ErrorText(e);
        return -1;
    }
    return n;
}

// Succeeds only once the bytes are written in full and flushed to the disk, so a caller may rely
// on them after a crash. The flush needs write access, which a mark from OpenToRead does not have.
Result<> LedgerIdMark::WriteKept(const unsigned char* data, std::size_t size,
                                 std::uint64_t offset) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    if (!WriteFile(HandleOf(m_fd), data, static_cast<DWORD>(size), &n, &at)) {
        return Failure{ErrorText(GetLastError())};
    }
    // A short write sets no error code of its own, so it is reported as a full disk.
    if (n != size) {
        return Failure{ErrorText(ERROR_DISK_FULL)};
    }
    if (!FlushFileBuffers(HandleOf(m_fd))) {
        return Failure{ErrorText(GetLastError())};
    }
    return {};
}

// CREATE_NEW fails if the name exists, so no existing file is reused with its old access list.
// Passing the list at creation leaves no moment in which the directory's inherited rights apply.
// The file is left empty and closed. diskFault is set only when CreateFileW fails; otherwise it
// keeps the caller's value.
Result<> CreatePrivateFile(const std::string& path, bool& diskFault) {
    PrivateDescriptor descriptor;
    SECURITY_ATTRIBUTES* attributes = descriptor.Attributes();
    if (!attributes) {
        return Failure{descriptor.Error()};
    }
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, attributes,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        diskFault = IsDiskFault(e);
        return Failure{ErrorText(e)};
    }
    CloseHandle(h);
    return {};
}

// An existing target is replaced. Copying is not allowed as a fallback, so both paths must be on
// the same volume or the move fails. diskFault is written only on failure.
Result<> MoveIntoPlace(const std::string& from, const std::string& to, bool& diskFault) {
    // Write-through: the call returns once the move is on the disk.
    if (!MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD e = GetLastError();
        diskFault = IsDiskFault(e);
        return Failure{ErrorText(e)};
    }
    return {};
}

// The result is dropped, so a file that is missing or still in use goes unreported.
void RemoveFile(const std::string& path) {
    DeleteFileW(WideFromUtf8(path).c_str());
}

Result<> ProtectLikeLedger(const LedgerFileNames& files) {
    PrivateDescriptor descriptor;
    if (!descriptor.Descriptor()) {
        return Failure{descriptor.Error()};
    }
    for (const std::string* name : {&files.wal, &files.shm}) {
        const std::wstring wide = WideFromUtf8(*name);
        // Either file may not exist yet, which is no failure. A name passed over here is not
        // protected later unless this function is called again.
        if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        // The descriptor's DACL is protected: the directory's entries are not inherited.
        if (!SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, descriptor.Descriptor())) {
            return Failure{*name + ": cannot set its access list: " + ErrorText(GetLastError())};
        }
    }
    return {};
}

namespace ledger_system {

// The name joins process id, tick count and a counter shared by all calls, so two threads within
// the same tick still get different names.
Result<std::string> MakeCopyDirectory(const std::string& ledger) {
    static std::atomic<unsigned> made{0};
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return Failure{"ledger " + ledger +
                       ": no temporary directory to look at a copy in: " + ec.message()};
    }
    std::filesystem::path dir;
    bool created = false;
    for (int attempt = 0; attempt < 100 && !created; ++attempt) {
        dir = base / ("qvrhost-check-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(GetTickCount64()) + "-" + std::to_string(made++));
        // An existing directory makes this return false without an error, and the next attempt
        // uses a new counter value. So a directory that someone else made is never handed out.
        created = std::filesystem::create_directory(dir, ec);
    }
    if (!created) {
        return Failure{"ledger " + ledger + ": cannot make a directory to look at a copy in " +
                       base.u8string() + (ec ? ": " + ec.message() : std::string())};
    }
    return dir.u8string();
}

}  // namespace ledger_system

}  // namespace qvr::runner
