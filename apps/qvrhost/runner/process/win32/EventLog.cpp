/*
 * Writes entries to the Windows Application log and manages the registry key that describes their
 * source. ReportEvent opens and closes the source for each entry, so no handle is kept between
 * calls. RegisterEventSource names the file with the message texts, which Event Viewer needs to
 * show an entry properly.
 */
#include "process/win32/EventLog.h"

#include <windows.h>

#include <string>

#include "host/win32/WideText.h"

namespace qvr::runner {

const wchar_t kEventSourceName[] = L"qvrhost";

namespace {

// The message ids of qvrhost-messages.mc, one per level.
constexpr DWORD kInformationId = 1;
constexpr DWORD kWarningId = 2;
constexpr DWORD kErrorId = 3;
// An entry's text is kept below the 31,839 characters the Event Log takes in one string.
constexpr std::size_t kMaxEntryChars = 31000;

// The last part of the key must equal kEventSourceName, because Windows looks up a source's
// message file under that name.
const wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\qvrhost";

std::string SystemErrorText(LONG code) {
    return "system error " + std::to_string(code);
}

}  // namespace

bool ReportEvent(EventLevel level, const std::string& utf8Text) {
    HANDLE source = RegisterEventSourceW(nullptr, kEventSourceName);
    if (!source) {
        return false;
    }
    std::wstring text = WideFromUtf8(utf8Text);
    if (text.size() > kMaxEntryChars) {
        text.resize(kMaxEntryChars);
    }
    // Information is the default; type and id change together, so the entry's level and its
    // message agree.
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD id = kInformationId;
    if (level == EventLevel::Warning) {
        type = EVENTLOG_WARNING_TYPE;
        id = kWarningId;
    } else if (level == EventLevel::Error) {
        type = EVENTLOG_ERROR_TYPE;
        id = kErrorId;
    }
    LPCWSTR strings[] = {text.c_str()};
    const BOOL written = ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
    return written != FALSE;
}

Result<> RegisterEventSource(const std::wstring& messageFile) {
    HKEY key = nullptr;
    // Opens the key if it exists already, so registering again just overwrites the values.
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return Failure{"cannot create the Event Log source: " + SystemErrorText(status)};
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size is in bytes and includes the terminating zero: a path of 10 characters gives (10 +
    // 1) * 2 = 22.
    const DWORD fileBytes = static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t));
    status = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(messageFile.c_str()), fileBytes);
    // The second value is written only after the first succeeded, so status keeps the first
    // failure until the key is closed.
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&types), sizeof(types));
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return Failure{"cannot register the Event Log source: " + SystemErrorText(status)};
    }
    return {};
}

void UnregisterEventSource() {
    // The result is dropped, so a key that is already gone is no error.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
}

}  // namespace qvr::runner
