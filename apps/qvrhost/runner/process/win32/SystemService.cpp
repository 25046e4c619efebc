// qvrhost.exe --service: the runner under the Service Control Manager. The dispatcher calls
// ServiceMain on a thread of its own; that thread runs the same console run as without
// --service, and the control handler turns the manager's controls into the flags the main
// loop already acts on (Ctrl+C's stop, the log files reopened). While a start or a stop is
// pending, a ticker reports progress every second, so that the manager does not give up on a
// long start (many channels) or a long stop (the ledger settling).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Result.h"
#include "core/RunnerMessage.h"
#include "host/win32/WidePath.h"
#include "process/SystemService.h"
#include "process/win32/EventLog.h"
#include "process/win32/RunnerSignals.h"
#include "process/win32/ServiceFiles.h"
#include "process/win32/ServiceRegistration.h"
#include "process/win32/SystemService.h"

namespace qvr::runner {

namespace {

constexpr wchar_t kServiceName[] = L"qvrhost";
// What the manager is told to wait between two reports of a pending start or stop.
constexpr DWORD kPendingWaitHintMs = 30000;
constexpr std::chrono::milliseconds kProgressInterval{1000};
constexpr DWORD kAcceptedWhenRunning = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                       SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;

struct ServiceState {
    std::mutex mutex;
    std::condition_variable changed;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    bool finished = false;  // the ticker ends
    ConsoleRun run;
    std::vector<std::string> args;  // the program's arguments without --service
    std::string runnerLog;          // qvrhost.log, UTF-8; set before the run
};

ServiceState g_service;
// The runner runs as the service: qvrhost.log is its stderr.
std::atomic<bool> g_inService{false};

// Under the mutex. Pending states carry a checkpoint that the ticker advances.
void ReportLocked(DWORD state, DWORD exitCode = NO_ERROR, DWORD specificCode = 0) {
    SERVICE_STATUS& s = g_service.status;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? kAcceptedWhenRunning : 0;
    s.dwWin32ExitCode = exitCode;
    s.dwServiceSpecificExitCode = specificCode;
    s.dwCheckPoint = pending ? s.dwCheckPoint + 1 : 0;
    s.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    SetServiceStatus(g_service.handle, &s);
}

void Report(DWORD state) {
    std::lock_guard<std::mutex> lock(g_service.mutex);
    if (g_service.handle && g_service.status.dwCurrentState != SERVICE_STOPPED) {
        ReportLocked(state);
    }
}

void TickWhilePending() {
    std::unique_lock<std::mutex> lock(g_service.mutex);
    while (!g_service.finished) {
        g_service.changed.wait_for(lock, kProgressInterval);
        const DWORD state = g_service.status.dwCurrentState;
        if (!g_service.finished &&
            (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)) {
            ReportLocked(state);
        }
    }
}

DWORD WINAPI OnControl(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/,
                       LPVOID /*context*/) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
        case SERVICE_CONTROL_PRESHUTDOWN:
            Report(SERVICE_STOP_PENDING);
            RequestRunnerStop();
            return NO_ERROR;
        case SERVICE_CONTROL_PARAMCHANGE:
            RequestLogReopen();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard<std::mutex> lock(g_service.mutex);
            SetServiceStatus(g_service.handle, &g_service.status);
            return NO_ERROR;
        }
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

bool HasOption(const std::vector<std::string>& args, const std::string& name) {
    for (const std::string& a : args) {
        if (a == name || a.rfind(name + "=", 0) == 0) {
            return true;
        }
    }
    return false;
}

// What the runner wrote to its stderr file since offset: the reason it did not start.
std::string TextWrittenSince(const std::wstring& path, long long offset) {
    std::ifstream in(path.c_str(), std::ios::binary);
    in.seekg(offset);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// While the runner runs as the service, its warnings and errors go to the Event Log too.
void TellEventLog(LogPriority priority, const std::string& text) {
    ReportEvent(priority == LogPriority::Error ? EventLevel::Error : EventLevel::Warning,
                "qvrhost: " + text);
}

int RunAsService() {
    Result<ServiceFiles> opened = OpenServiceFiles();
    if (!opened) {
        ReportEvent(EventLevel::Error, "qvrhost: " + opened.error());
        return 1;
    }
    const ServiceFiles& files = opened.value();
    std::vector<std::string> args = g_service.args;
    if (!HasOption(args, "--config") && !HasOption(args, "-c")) {
        args.push_back("--config");
        args.push_back(files.dataDir + "\\qvrhost.toml");
    }
    // Without [ledger] path the ledger is ledger.db in the data directory, as systemd's
    // STATE_DIRECTORY gives it on Linux; a console run keeps the memory default.
    if (!_wgetenv(L"STATE_DIRECTORY")) {
        _wputenv_s(L"STATE_DIRECTORY", WidePath(files.dataDir).c_str());
    }
    if (!HasOption(args, "--log-dir")) {
        args.push_back("--log-dir");
        args.push_back(files.logDir);
    }
    g_service.runnerLog = files.logDir + "\\qvrhost.log";
    g_inService = true;
    SetServiceLogSink(TellEventLog);
    const int status = g_service.run(args);
    SetServiceLogSink(nullptr);
    g_inService = false;
    std::fflush(stdout);
    std::fflush(stderr);
    if (status != 0) {
        const std::string why = TextWrittenSince(files.runnerLog, files.runnerLogStart);
        ReportEvent(EventLevel::Error, "qvrhost did not start or stopped with exit status " +
                                           std::to_string(status) + ":\n" + why);
    } else {
        ReportEvent(EventLevel::Information, "qvrhost stopped");
    }
    return status;
}

void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kServiceName, OnControl, nullptr);
    if (!handle) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_service.mutex);
        g_service.handle = handle;
        ReportLocked(SERVICE_START_PENDING);
    }
    std::thread ticker(TickWhilePending);
    const int status = RunAsService();
    std::unique_lock<std::mutex> lock(g_service.mutex);
    g_service.finished = true;
    g_service.changed.notify_all();
    lock.unlock();
    ticker.join();
    lock.lock();
    // The Windows form of an exit status: a service-specific code, 2 for a bad configuration
    // (the recovery actions do not restart a service that ends so).
    if (status == 0) {
        ReportLocked(SERVICE_STOPPED);
    } else {
        ReportLocked(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(status));
    }
}

int DispatchService(const std::vector<std::string>& args, const ConsoleRun& run) {
    g_service.run = run;
    g_service.args = args;
    wchar_t name[] = L"qvrhost";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD code = GetLastError();
        if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            ProgramLine(
                "--service is the form the Service Control Manager starts; from a console, run "
                "qvrhost without it (or sc start qvrhost)");
        } else {
            ProgramLine("cannot reach the Service Control Manager (error " + std::to_string(code) +
                        ")");
        }
        return 2;
    }
    return g_service.status.dwServiceSpecificExitCode;
}

// The options after the service option: --config FILE for --install-service (empty: none).
Result<std::string> ConfigOption(const std::vector<std::string>& args) {
    std::string config;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size()) {
            config = args[++i];
        } else if (args[i].rfind("--config=", 0) == 0) {
            config = args[i].substr(9);
        } else {
            return Failure{"--install-service takes --config FILE only, not \"" + args[i] + "\""};
        }
    }
    return config;
}

}  // namespace

void ReportServiceRunning() {
    Report(SERVICE_RUNNING);
    std::lock_guard<std::mutex> lock(g_service.mutex);
    if (g_service.handle) {
        ReportEvent(EventLevel::Information, "qvrhost started, every channel running");
    }
}

void ReportServiceStopping() {
    Report(SERVICE_STOP_PENDING);
}

std::string ServiceRunnerLogFile() {
    return g_inService ? g_service.runnerLog : std::string();
}

std::optional<int> RunServiceOption(const std::vector<std::string>& args, const ConsoleRun& run) {
    if (args.size() < 2) {
        return std::nullopt;
    }
    const std::string& option = args[1];
    if (option == "--service") {
        std::vector<std::string> rest(args);
        rest.erase(rest.begin() + 1);
        return DispatchService(rest, run);
    }
    if (option == "--install-service") {
        const Result<std::string> config = ConfigOption(args);
        if (!config) {
            ProgramLine(config.error());
            return 2;
        }
        return InstallService(config.value());
    }
    if (option == "--uninstall-service") {
        if (args.size() > 2) {
            ProgramLine("--uninstall-service takes no other option");
            return 2;
        }
        return UninstallService();
    }
    return std::nullopt;
}

}  // namespace qvr::runner
