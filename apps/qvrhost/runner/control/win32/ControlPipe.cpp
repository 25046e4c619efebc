#include "control/ControlPipe.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <vector>

#include "control/ControlSocket.h"
#include "host/win32/WideText.h"

namespace qvr::runner {

const char kDefaultControlPipe[] = "\\\\.\\pipe\\qvrhost";

namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr std::size_t kMaxPipeName = 256;
// What a member of the control group may do with the pipe: read and write it, but not create
// an instance of it (FILE_CREATE_PIPE_INSTANCE, which FILE_GENERIC_WRITE holds), so that no
// one of the group can serve in the runner's place.
constexpr DWORD kGroupAccess =
    (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~static_cast<DWORD>(FILE_CREATE_PIPE_INSTANCE);

std::string SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return {};
    }
    std::string out = Utf8FromWide(text, std::wcslen(text));
    LocalFree(text);
    return out;
}

// The account of a token's user: its SID, and "DOMAIN\name" when it has one.
bool TokenAccount(HANDLE token, std::string& sid, std::string& name) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return false;
    }
    std::vector<unsigned char> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        return false;
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    sid = SidText(user);
    wchar_t account[256];
    wchar_t domain[256];
    DWORD accountLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, user, account, &accountLength, domain, &domainLength, &use)) {
        name = Utf8FromWide(domain, std::wcslen(domain)) + (domainLength > 0 ? "\\" : "") +
               Utf8FromWide(account, std::wcslen(account));
    }
    return !sid.empty();
}

// The groups LookUpGroup found, by number: a SID is no number, as a gid is.
std::mutex g_groupsMutex;
std::vector<std::string> g_groups;

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (a != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool CheckControlPipeName(const std::string& name, std::string& reason) {
    if (!StartsWithNoCase(name, kPipePrefix) || name.size() == sizeof kPipePrefix - 1) {
        reason = "expected a pipe name of the form \\\\.\\pipe\\NAME";
        return false;
    }
    if (name.find('\\', sizeof kPipePrefix - 1) != std::string::npos) {
        reason = "the NAME of \\\\.\\pipe\\NAME cannot hold a backslash";
        return false;
    }
    if (WideFromUtf8(name).size() > kMaxPipeName) {
        reason = "a pipe name is at most " + std::to_string(kMaxPipeName) + " characters long";
        return false;
    }
    return true;
}

bool ControlPipeSddl(const std::string& groupSid, std::string& sddl, std::string& error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error =
            "cannot read the runner's own account (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    std::string sid;
    std::string name;
    const bool known = TokenAccount(token, sid, name);
    CloseHandle(token);
    if (!known) {
        error = "cannot read the runner's own account";
        return false;
    }
    // Protected (P): nothing is inherited; full access (GA) for SYSTEM, the Administrators and
    // the runner.
    sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + sid + ")";
    if (!groupSid.empty()) {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(kGroupAccess));
        sddl += "(A;;" + std::string(mask) + ";;;" + groupSid + ")";
    }
    return true;
}

std::string ControlGroupSid(long group) {
    std::lock_guard<std::mutex> lock(g_groupsMutex);
    if (group < 0 || static_cast<std::size_t>(group) >= g_groups.size()) {
        return {};
    }
    return g_groups[static_cast<std::size_t>(group)];
}

// A local group (or an alias such as BUILTIN\Users, or a well-known group) by its name.
bool LookUpGroup(const std::string& name, long& out) {
    if (name.empty()) {
        return false;
    }
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainLength = 256;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, WideFromUtf8(name).c_str(), sid, &sidSize, domain,
                            &domainLength, &use)) {
        return false;
    }
    if (use != SidTypeGroup && use != SidTypeAlias && use != SidTypeWellKnownGroup) {
        return false;
    }
    const std::string text = SidText(sid);
    if (text.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_groupsMutex);
    out = static_cast<long>(g_groups.size());
    g_groups.push_back(text);
    return true;
}

std::string DescribePipeClient(void* pipe) {
    ULONG pid = 0;
    std::string text = "control pipe (";
    if (!GetNamedPipeClientProcessId(static_cast<HANDLE>(pipe), &pid)) {
        return text + "pid unknown)";
    }
    text += "pid " + std::to_string(pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    HANDLE token = nullptr;
    if (process && OpenProcessToken(process, TOKEN_QUERY, &token)) {
        std::string sid;
        std::string name;
        if (TokenAccount(token, sid, name)) {
            text += ", account " + (name.empty() ? sid : name);
        }
        CloseHandle(token);
    }
    if (process) {
        CloseHandle(process);
    }
    return text + ")";
}

}  // namespace qvr::runner
