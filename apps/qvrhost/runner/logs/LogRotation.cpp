#include "logs/LogRotation.h"

#include <filesystem>
#include <system_error>

namespace qvr::runner {

namespace fs = std::filesystem;

namespace {

fs::path PathOf(const std::string& utf8) {
    return fs::u8path(utf8);
}

std::string Numbered(const std::string& path, int n) {
    return path + "." + std::to_string(n);
}

// Removes what is at path; a missing file is no failure.
Result<> RemoveIfThere(const std::string& path) {
    std::error_code ec;
    fs::remove(PathOf(path), ec);
    if (ec) {
        return Failure{"cannot remove " + path + ": " + ec.message()};
    }
    return {};
}

// Moves from to to (which no longer exists); a missing from is no failure.
Result<> MoveIfThere(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (!fs::exists(PathOf(from), ec)) {
        return {};
    }
    fs::rename(PathOf(from), PathOf(to), ec);
    if (ec) {
        return Failure{"cannot rename " + from + " to " + to + ": " + ec.message()};
    }
    return {};
}

}  // namespace

bool RotationDue(const LogRotation& rotation, std::uint64_t size, std::size_t lineBytes) {
    return rotation.maxSize > 0 && size > 0 && size + lineBytes > rotation.maxSize;
}

Result<> ShiftLogFiles(const std::string& path, int keep) {
    if (keep <= 0) {
        return RemoveIfThere(path);
    }
    // Windows renames onto no existing file: each target is emptied first.
    if (Result<> removed = RemoveIfThere(Numbered(path, keep)); !removed) {
        return removed;
    }
    for (int n = keep - 1; n >= 1; --n) {
        if (Result<> moved = MoveIfThere(Numbered(path, n), Numbered(path, n + 1)); !moved) {
            return moved;
        }
    }
    return MoveIfThere(path, Numbered(path, 1));
}

}  // namespace qvr::runner
