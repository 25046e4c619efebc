#include "core/FileOpening.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "core/DeviceNames.h"
#include "host/SystemError.h"
#include "host/win32/WidePath.h"

namespace qvr::runner {

namespace {

// The errno of a failed look at a path, for the same messages as on POSIX.
int ErrnoOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        default:
            return EIO;
    }
}

// The last part of a path: "com3.toml" of "C:\cfg\com3.toml", "COM1" of "COM1:".
std::string LastPart(const std::string& path) {
    std::string part = path.substr(path.find_last_of("\\/") + 1);
    if (!part.empty() && part.back() == ':') {
        part.pop_back();
    }
    return part;
}

bool IsDirectoryAttributes(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// Binary: the lines are written as they are, "\n" not turned into "\r\n".
int OpenForAppend(const std::string& path) {
    return _wopen(WidePath(path).c_str(),
                  _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

// Binary: the configuration's bytes as they are, line ends included.
int OpenForReading(const std::string& path) {
    return _wopen(WidePath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int LookAtFile(const std::string& path) {
    // A device answers to its name in every directory, and "\\.\" names devices only.
    if (IsWindowsDeviceName(LastPart(path)) || path.rfind("\\\\.\\", 0) == 0) {
        return kNotRegularFile;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
        return ErrnoOf(GetLastError());
    }
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return kNotRegularFile;
    }
    return kRegularFile;
}

bool IsRegularFile(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsDirectoryPath(const std::string& path) {
    return IsDirectoryAttributes(GetFileAttributesW(WidePath(path).c_str()));
}

// Level by level from the top: each one that is not there is made.
Result<> MakeDirectories(const std::string& path) {
    // A share's "\\server\share" and a drive's "C:" are there or not; they are not made.
    std::size_t from = 0;
    if (path.size() > 2 && (path[0] == '\\' || path[0] == '/') &&
        (path[1] == '\\' || path[1] == '/')) {
        from = path.find_first_of("\\/", 2);
        from = from == std::string::npos ? path.size() : path.find_first_of("\\/", from + 1);
    }
    for (std::size_t end = path.find_first_of("\\/", from);;
         end = path.find_first_of("\\/", end + 1)) {
        const std::string level = path.substr(0, end);
        const bool root = level.empty() || level.back() == ':';
        if (!root && !IsDirectoryPath(level)) {
            // Made by someone else in between is as good as made.
            if (!CreateDirectoryW(WidePath(level).c_str(), nullptr) && !IsDirectoryPath(level)) {
                const DWORD code = GetLastError();
                return Failure{code == ERROR_ALREADY_EXISTS
                                   ? level + " is there and is not a directory"
                                   : level + ": " + DescribeSystemError(static_cast<int>(code))};
            }
        }
        if (end == std::string::npos) {
            break;
        }
    }
    return {};
}

}  // namespace qvr::runner
