// The tests' raw door to the runner's control pipe, driven through its standard streams:
//   pipe_line_client PIPE             lines of stdin to the pipe, what the pipe says to stdout
//   pipe_line_client --security PIPE  the pipe's security descriptor, as SDDL, on one line
//   pipe_line_client --hold PIPE      owns the name (first instance) until it is stopped
//   pipe_line_client --echo PIPE      serves the name, one client at a time, each line back:
//                                     the cost of the pipe alone
// A test that stops reading its stdout makes it stop reading the pipe: a client that never
// reads.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

std::wstring Wide(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], n);
    wide.pop_back();
    return wide;
}

HANDLE Open(const std::wstring& name, DWORD access) {
    for (int i = 0; i < 100; ++i) {
        HANDLE h = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) {
            return h;
        }
        WaitNamedPipeW(name.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
}

int PrintSecurity(const std::wstring& name) {
    HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the pipe: error %lu\n", GetLastError());
        return 1;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD e = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd);
    if (e != ERROR_SUCCESS) {
        std::fprintf(stderr, "GetSecurityInfo: error %lu\n", e);
        return 1;
    }
    LPSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        std::fprintf(stderr, "cannot write the descriptor: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("%s\n", text);
    // The runner's own account, to find it in the descriptor.
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buf[256];
    DWORD size = 0;
    LPSTR sid = nullptr;
    if (token && GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) {
        std::printf("%s\n", sid);
    }
    return 0;
}

int Hold(const std::wstring& name) {
    HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot create the pipe: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("HELD\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    CloseHandle(h);
    return 0;
}

int Echo(const std::wstring& name) {
    std::printf("ECHOING\n");
    std::fflush(stdout);
    for (;;) {
        HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return 1;
        }
        if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            char buf[65536];
            DWORD n = 0;
            while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
                DWORD written = 0;
                if (!WriteFile(h, buf, n, &written, nullptr)) {
                    break;
                }
            }
        }
        CloseHandle(h);
    }
}

int Relay(const std::wstring& name) {
    HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the pipe: error %lu\n", GetLastError());
        return 3;
    }
    std::printf("CONNECTED\n");
    std::fflush(stdout);
    std::thread([h] {
        char buf[4096];
        DWORD n = 0;
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
            DWORD written = 0;
            if (!WriteFile(h, buf, n, &written, nullptr)) {
                return;
            }
        }
    }).detach();
    char buf[16384];
    DWORD n = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        DWORD written = 0;
        if (!WriteFile(out, buf, n, &written, nullptr)) {
            return 1;
        }
    }
    std::printf("CLOSED\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--security") {
        return PrintSecurity(Wide(argv[2]));
    }
    if (argc == 3 && std::string(argv[1]) == "--hold") {
        return Hold(Wide(argv[2]));
    }
    if (argc == 3 && std::string(argv[1]) == "--echo") {
        return Echo(Wide(argv[2]));
    }
    if (argc == 2) {
        return Relay(Wide(argv[1]));
    }
    std::fprintf(stderr, "usage: pipe_line_client [--security | --hold | --echo] PIPE\n");
    return 2;
}
