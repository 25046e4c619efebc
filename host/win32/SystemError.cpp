/*
 * Turns a Windows error code into one line for messages. The code's symbolic name comes from a
 * fixed table, and MessageOf adds the system's text after a colon. A code outside the table is
 * shown by number, so the line still identifies it.
 */
#include "host/SystemError.h"

#include <windows.h>

#include <string>

namespace {

const char* ErrorName(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return "ERROR_FILE_NOT_FOUND";
        case ERROR_PATH_NOT_FOUND:
            return "ERROR_PATH_NOT_FOUND";
        case ERROR_ACCESS_DENIED:
            return "ERROR_ACCESS_DENIED";
        case ERROR_INVALID_HANDLE:
            return "ERROR_INVALID_HANDLE";
        case ERROR_BAD_COMMAND:
            return "ERROR_BAD_COMMAND";
        case ERROR_GEN_FAILURE:
            return "ERROR_GEN_FAILURE";
        case ERROR_SHARING_VIOLATION:
            return "ERROR_SHARING_VIOLATION";
        case ERROR_INVALID_PARAMETER:
            return "ERROR_INVALID_PARAMETER";
        case ERROR_BROKEN_PIPE:
            return "ERROR_BROKEN_PIPE";
        case ERROR_OPERATION_ABORTED:
            return "ERROR_OPERATION_ABORTED";
        case ERROR_DEVICE_NOT_CONNECTED:
            return "ERROR_DEVICE_NOT_CONNECTED";
        case ERROR_DEVICE_REMOVED:
            return "ERROR_DEVICE_REMOVED";
        case ERROR_NOT_READY:
            return "ERROR_NOT_READY";
        case ERROR_TIMEOUT:
            return "ERROR_TIMEOUT";
        case ERROR_DEV_NOT_EXIST:
            return "ERROR_DEV_NOT_EXIST";
        case ERROR_INVALID_NAME:
            return "ERROR_INVALID_NAME";
        default:
            return nullptr;
    }
}

// The system's message in English where it has one, without its line break.
Text MessageOf(DWORD code) {
    char buf[512];
    // No arguments are passed, so inserts such as %1 must be left in the text as they are; without
    // that flag the call would try to fill them in.
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, sizeof buf, nullptr);
    // On failure n is 0, which makes the text empty and leads to "no text" below.
    Text text(buf, n);
    // "Access is denied.\r\n" loses its last two characters but keeps the full stop.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? Text("no text") : text;
}

}  // namespace

Text DescribeSystemError(int code) {
    // The code is treated as unsigned from here on, so an unlisted -1 prints as "error
    // 4294967295".
    const DWORD c = static_cast<DWORD>(code);
    const char* name = ErrorName(c);
    return (name ? Text(name) : "error " + std::to_string(c)) + ": " + MessageOf(c);
}
