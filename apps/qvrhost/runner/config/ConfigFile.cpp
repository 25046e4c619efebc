#include "config/ConfigFile.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ConfigCrossChecks.h"
#include "config/ConfigErrorLine.h"
#include "config/SectionReaders.h"
#include "core/FileOpening.h"
#include "core/TextCodec.h"

namespace qvr::runner {

namespace {

// A byte order mark of UTF-16 or UTF-32 (what Windows editors call "Unicode"): the file is
// text, but not in the form TOML is read in. Null for anything else.
const char* UnicodeFormOtherThanUtf8(const std::string& content) {
    const auto starts = [&content](const char* mark, std::size_t size) {
        return content.compare(0, size, mark, size) == 0;
    };
    if (starts("\xFF\xFE\x00\x00", 4) || starts("\x00\x00\xFE\xFF", 4)) {
        return "UTF-32";
    }
    if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2)) {
        return "UTF-16 (Notepad's \"Unicode\")";
    }
    return nullptr;
}

}  // namespace

Result<RunnerConfig> LoadRunnerConfig(const Text& path) {
    RunnerConfig config;
    config.file = path;
    const Result<std::string> content = ReadConfigFile(path);
    if (!content) {
        return Failure{content.error()};
    }
    if (const char* form = UnicodeFormOtherThanUtf8(content.value())) {
        return Failure{EscapeControlBytes(path) + ": the file is " + form + "; save it as UTF-8"};
    }
    toml::table root;
    try {
        root = toml::parse(content.value(), std::string_view(path));
    } catch (const toml::parse_error& e) {
        const int line = e.source().begin.line ? static_cast<int>(e.source().begin.line) : 0;
        return Failure{ConfigErrorLine(path, line, "syntax", std::string(e.description()))};
    }
    if (Result<> read = ReadSections(root, path, config); !read) {
        return Failure{read.error()};
    }
    if (Result<> checked = CheckCrossReferences(config); !checked) {
        return Failure{checked.error()};
    }
    return config;
}

Result<std::string> ReadConfigFile(const Text& path) {
    const std::string file = EscapeControlBytes(path);
    const auto cannotOpen = [&file](int err) {
        return Failure{file + ": cannot open: " + std::strerror(err)};
    };
    const Failure notRegular{file + ": not a regular file"};
    // Looked at before it is opened: opening a device or a FIFO may block or do something.
    if (const int kind = LookAtFile(path); kind != kRegularFile) {
        return kind == kNotRegularFile ? notRegular : cannotOpen(kind);
    }
    // Non-blocking, and checked again once open, in case the path was swapped in between.
    const int fd = OpenForReading(path);
    if (fd < 0) {
        return cannotOpen(errno);
    }
    const bool regular = IsRegularFile(fd);
    int readError = 0;
    std::string content;
    char buf[65536];
    while (regular) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            readError = errno;
            break;
        }
    }
    close(fd);
    if (!regular) {
        return notRegular;
    }
    if (readError != 0) {
        return Failure{file + ": cannot read: " + std::strerror(readError)};
    }
    return content;
}

}  // namespace qvr::runner
