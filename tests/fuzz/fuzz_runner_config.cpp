// The runner's configuration loader under any file content.
//
// The input is written to a file of this process and loaded. Either the loader gives a
// configuration and no error, or it refuses with one error of the form
// "FILE:LINE: key: what is wrong" on one line, naming this file (control characters of a
// quoted key are written as \xHH). Crashes, hangs and leaks are found by the fuzzer and the
// sanitizers.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/ConfigFile.h"

namespace {

std::string g_path;

void Require(bool ok, const char* what, const std::string& error) {
    if (!ok) {
        std::fprintf(stderr, "configuration loader: %s\nerror was: [%s]\n", what, error.c_str());
        std::abort();
    }
}

bool WriteInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

// "FILE:LINE: " at the front, LINE all digits.
bool NamesFileAndLine(const std::string& error) {
    const std::string head = g_path + ":";
    if (error.compare(0, head.size(), head) != 0) {
        return false;
    }
    std::size_t i = head.size();
    const std::size_t digits = i;
    while (i < error.size() && std::isdigit(static_cast<unsigned char>(error[i]))) {
        ++i;
    }
    return i > digits && error.compare(i, 2, ": ") == 0;
}

void RemoveInputFile() {
    std::remove(g_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    g_path = std::string(dir && *dir ? dir : "/tmp") + "/qvr-fuzz-config-" +
             std::to_string(static_cast<long>(getpid())) + ".toml";
    std::atexit(RemoveInputFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!WriteInput(data, size)) {
        std::fprintf(stderr, "cannot write %s\n", g_path.c_str());
        std::abort();
    }
    const qvr::runner::Result<qvr::runner::RunnerConfig> loaded =
        qvr::runner::LoadRunnerConfig(g_path);
    const std::string& error = loaded.error();
    if (loaded) {
        Require(error.empty(), "a loaded configuration came with an error", error);
        Require(loaded->file == g_path, "the configuration does not name its file", error);
    } else {
        Require(!error.empty(), "refused without an error", error);
        // A file in UTF-16 or UTF-32 is refused as a whole, before any line is read.
        const bool unicodeMark =
            size >= 2 &&
            ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF) ||
             (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0xFE && data[3] == 0xFF));
        if (unicodeMark) {
            Require(error.rfind(g_path + ": the file is UTF-", 0) == 0,
                    "a UTF-16 or UTF-32 file is not refused as such", error);
            return 0;
        }
        Require(NamesFileAndLine(error), "the error does not name the file and line", error);
        Require(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos,
                "the error is more than one line", error);
    }
    return 0;
}
