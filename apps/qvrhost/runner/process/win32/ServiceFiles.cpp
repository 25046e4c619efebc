#include "process/win32/ServiceFiles.h"

#include <windows.h>

#include <io.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>

#include "host/win32/WidePath.h"

namespace qvr::runner {

namespace {

bool PutUnder(int descriptor, const wchar_t* path, const wchar_t* mode) {
    FILE* file = _wfopen(path, mode);
    if (!file) {
        return false;
    }
    const bool done = _dup2(_fileno(file), descriptor) == 0;
    std::fclose(file);
    return done;
}

void PointStreamAt(FILE* stream, int descriptor) {
    if (_fileno(stream) < 0) {
        stream->_file = descriptor;
    }
}

}  // namespace

std::string ServiceDataDirectory() {
    // Asked of the shell rather than read from %ProgramData%, which a service's environment
    // may set otherwise than an administrator's console (Wine's does).
    PWSTR programData = nullptr;
    std::string base = "C:\\ProgramData";
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData) == S_OK) {
        base = Utf8FromWide(programData, std::wcslen(programData));
    }
    CoTaskMemFree(programData);
    return base + "\\qvrhost";
}

Result<ServiceFiles> OpenServiceFiles() {
    ServiceFiles files;
    files.dataDir = ServiceDataDirectory();
    files.logDir = files.dataDir + "\\logs";
    for (const std::string& dir : {files.dataDir, files.logDir}) {
        if (!CreateDirectoryW(WidePath(dir).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            return Failure{"cannot make the directory " + dir + " (error " +
                           std::to_string(GetLastError()) + ")"};
        }
    }
    files.runnerLog = WidePath(files.logDir + "\\qvrhost.log");
    // A service has no console: its standard descriptors are not open, and the C library
    // marked its streams over them as having none (descriptor -2), which makes every write
    // fail and a reopening of the stream too. The descriptors are opened (stdout on NUL,
    // stderr on qvrhost.log) and the streams pointed at them.
    PutUnder(1, L"NUL", L"wb");
    if (!PutUnder(2, files.runnerLog.c_str(), L"ab")) {
        return Failure{"cannot open " + files.logDir + "\\qvrhost.log"};
    }
    PointStreamAt(stdout, 1);
    PointStreamAt(stderr, 2);
    files.runnerLogStart = _lseeki64(2, 0, SEEK_END);
    return files;
}

}  // namespace qvr::runner
