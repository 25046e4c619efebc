// The service runs as its virtual account NT SERVICE\qvrhost: no password to keep, only the
// rights given to it. Its data directory is readable and writable by that account and the
// Administrators alone. After a crash the manager restarts it (5 s, 30 s, 60 s, the count
// reset after a day); an exit with a service-specific code (a bad configuration) is not a
// failure it acts on.
#include "process/win32/ServiceRegistration.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/Result.h"
#include "core/RunnerMessage.h"
#include "host/win32/WidePath.h"
#include "process/win32/EventLog.h"
#include "process/win32/ServiceFiles.h"

namespace qvr::runner {

namespace {

constexpr wchar_t kServiceName[] = L"qvrhost";
constexpr wchar_t kDisplayName[] = L"qvrhost telemetry acquisition host";
constexpr wchar_t kDescription[] =
    L"Runs the configured acquisition channels on the serial ports and answers qvrctl through "
    L"the control pipe.";
constexpr wchar_t kAccount[] = L"NT SERVICE\\qvrhost";
constexpr DWORD kRestartDelaysMs[] = {5000, 30000, 60000};
constexpr DWORD kFailureResetSecs = 24 * 60 * 60;
constexpr DWORD kPreshutdownTimeoutMs = 60000;
constexpr auto kStopWait = std::chrono::seconds(60);

class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h) : m_h(h) {}
    ~ScHandle() {
        if (m_h) {
            CloseServiceHandle(m_h);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }

private:
    SC_HANDLE m_h;
};

int Fail(const std::string& what, DWORD code) {
    if (code == ERROR_ACCESS_DENIED) {
        ProgramLine(what +
                    ": administrator rights are needed (run it from a prompt started with \"Run "
                    "as administrator\")");
    } else {
        ProgramLine(what + " (error " + std::to_string(code) + ")");
    }
    return 1;
}

int Fail(const std::string& why) {
    ProgramLine(why);
    return 1;
}

std::wstring ProgramPath() {
    std::wstring path(32768, L'\0');
    const DWORD size = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(size);
    return path;
}

// The service's SID, S-1-5-80 and the SHA-1 of its name in upper case (UTF-16) as five
// little-endian numbers: what the system gives NT SERVICE\<name>, found without asking it,
// so that the directory's ACL can be written before the account is first used.
bool ServiceSidText(std::wstring& sid) {
    std::wstring upper(kServiceName);
    CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    HCRYPTHASH hash = 0;
    BYTE digest[20] = {};
    DWORD digestSize = sizeof(digest);
    const bool ok = CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
                    CryptHashData(hash, reinterpret_cast<const BYTE*>(upper.data()),
                                  static_cast<DWORD>(upper.size() * sizeof(wchar_t)), 0) &&
                    CryptGetHashParam(hash, HP_HASHVAL, digest, &digestSize, 0) && digestSize == 20;
    if (hash) {
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    if (!ok) {
        return false;
    }
    sid = L"S-1-5-80";
    for (int i = 0; i < 5; ++i) {
        const DWORD part = static_cast<DWORD>(digest[4 * i]) |
                           static_cast<DWORD>(digest[4 * i + 1]) << 8 |
                           static_cast<DWORD>(digest[4 * i + 2]) << 16 |
                           static_cast<DWORD>(digest[4 * i + 3]) << 24;
        sid += L"-" + std::to_wstring(part);
    }
    return true;
}

// The data directory and logs\ made when missing, with a protected ACL (nothing inherited
// from ProgramData, where every user may read): full control for the Administrators and the
// service's account, passed on to what is made inside.
Result<> PrepareDataDirectory() {
    const std::string dir = ServiceDataDirectory();
    for (const std::string& d : {dir, dir + "\\logs"}) {
        if (!CreateDirectoryW(WidePath(d).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            return Failure{"cannot make the directory " + d + " (error " +
                           std::to_string(GetLastError()) + ")"};
        }
    }
    std::wstring sid;
    if (!ServiceSidText(sid)) {
        return Failure{"cannot work out the service account's SID (error " +
                       std::to_string(GetLastError()) + ")"};
    }
    const std::wstring sddl = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return Failure{"cannot build the data directory's ACL (error " +
                       std::to_string(GetLastError()) + ")"};
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring path = WidePath(dir);
    const DWORD status = SetNamedSecurityInfoW(
        &path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (status != ERROR_SUCCESS) {
        return Failure{"cannot set the ACL of " + dir + " (error " + std::to_string(status) + ")"};
    }
    return {};
}

std::wstring ServiceCommandLine(const std::string& config) {
    std::wstring line = L"\"" + ProgramPath() + L"\" --service";
    if (!config.empty()) {
        line += L" --config \"" + FullWidePath(config) + L"\"";
    }
    return line;
}

// The settings beside the start type and the account: description, delayed start, the
// service SID, the recovery actions and how long the manager waits at shutdown.
Result<> ConfigureService(SC_HANDLE service) {
    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(kDescription)};
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    SERVICE_SID_INFO sidInfo{SERVICE_SID_TYPE_UNRESTRICTED};
    SC_ACTION actions[3];
    for (int i = 0; i < 3; ++i) {
        actions[i].Type = SC_ACTION_RESTART;
        actions[i].Delay = kRestartDelaysMs[i];
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = kFailureResetSecs;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    SERVICE_FAILURE_ACTIONS_FLAG onlyCrashes{FALSE};
    SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
    struct Setting {
        DWORD level;
        void* info;
        const char* name;
    };
    const Setting settings[] = {
        {SERVICE_CONFIG_DESCRIPTION, &description, "description"},
        {SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delayed start"},
        {SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo, "service SID"},
        {SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "recovery actions"},
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onlyCrashes, "recovery after crashes only"},
        {SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "shutdown time-out"},
    };
    for (const Setting& s : settings) {
        if (ChangeServiceConfig2W(service, s.level, s.info)) {
            continue;
        }
        if (GetLastError() != ERROR_INVALID_LEVEL) {
            return Failure{std::string("cannot set the service's ") + s.name + " (error " +
                           std::to_string(GetLastError()) + ")"};
        }
        // A system that does not know the setting (Wine knows few of them): the service runs
        // without it, and the operator is told which one.
        ProgramLine(std::string("this system has no service setting for the ") + s.name +
                        "; the service is installed without it",
                    LogPriority::Warning);
    }
    return {};
}

bool WaitStopped(SC_HANDLE service) {
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    SERVICE_STATUS status{};
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

}  // namespace

int InstallService(const std::string& config) {
    ScHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return Fail("cannot open the Service Control Manager", GetLastError());
    }
    const Result<> prepared = PrepareDataDirectory();
    if (!prepared) {
        return Fail(prepared.error());
    }
    const std::wstring command = ServiceCommandLine(config);
    ScHandle service(CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                    nullptr, kAccount, nullptr));
    const bool existed = !service && GetLastError() == ERROR_SERVICE_EXISTS;
    if (existed) {
        // An upgrade: the same service, its command line and account brought up to date.
        ScHandle old(OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
        if (!old || !ChangeServiceConfigW(old.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                          SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                          nullptr, kAccount, nullptr, kDisplayName)) {
            return Fail("cannot update the service qvrhost", GetLastError());
        }
        const Result<> configured = ConfigureService(old.get());
        if (!configured) {
            return Fail(configured.error());
        }
    } else if (!service) {
        return Fail("cannot create the service qvrhost", GetLastError());
    } else {
        const Result<> configured = ConfigureService(service.get());
        if (!configured) {
            DeleteService(service.get());
            return Fail(configured.error());
        }
    }
    const Result<> registered = RegisterEventSource(ProgramPath());
    if (!registered) {
        return Fail(registered.error());
    }
    std::printf("qvrhost: service qvrhost %s: %s\n", existed ? "updated" : "installed",
                Utf8FromWide(command).c_str());
    return 0;
}

int UninstallService() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return Fail("cannot open the Service Control Manager", GetLastError());
    }
    ScHandle service(
        OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
            ProgramLine("no service qvrhost is installed");
            return 1;
        }
        return Fail("cannot open the service qvrhost", code);
    }
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
        !WaitStopped(service.get())) {
        ProgramLine("the service qvrhost did not stop within " +
                    std::to_string(static_cast<long long>(kStopWait.count())) + " s");
        return 1;
    }
    if (!DeleteService(service.get())) {
        return Fail("cannot remove the service qvrhost", GetLastError());
    }
    UnregisterEventSource();
    std::printf("qvrhost: service qvrhost removed; %s stays\n", ServiceDataDirectory().c_str());
    return 0;
}

}  // namespace qvr::runner
