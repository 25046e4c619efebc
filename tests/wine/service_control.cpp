// Sends a control to a running service, for the controls Wine's sc cannot send:
//   service_control NAME paramchange
// Exit 0 when the service took it; else 1 with the system's error on stderr.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[2], "paramchange") != 0) {
        std::fprintf(stderr, "usage: service_control NAME paramchange\n");
        return 2;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
        std::fprintf(stderr, "service_control: OpenSCManager: error %lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE);
    if (!service) {
        std::fprintf(stderr, "service_control: OpenService: error %lu\n", GetLastError());
        CloseServiceHandle(manager);
        return 1;
    }
    SERVICE_STATUS status{};
    const BOOL sent = ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status);
    const DWORD error = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!sent) {
        std::fprintf(stderr, "service_control: ControlService: error %lu\n", error);
        return 1;
    }
    return 0;
}
