// qvr-rtu-sim: RTUs and a dial modem at the far end of pseudo-terminals.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/SimOptions.h"
#include "apps/qvr-rtu-sim/Simulator.h"

namespace {

int g_stopWrite = -1;

void OnStopSignal(int) {
    const char byte = 1;
    const ssize_t ignored = write(g_stopWrite, &byte, 1);
    (void)ignored;
}

// The read end of a pipe that SIGINT and SIGTERM write to; -1 if it cannot be made.
int InstallStopSignals() {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_stopWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return fds[0];
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    qvr::sim::SimOptions options;
    std::string error;
    if (!qvr::sim::ParseSimOptions(args, options, error)) {
        std::cerr << "qvr-rtu-sim: " << error << "\n";
        return 2;
    }
    if (options.help) {
        std::cout << qvr::sim::SimUsage();
        return 0;
    }
    if (options.version) {
        std::cout << qvr::sim::SimVersion();
        return 0;
    }
    const int stopFd = InstallStopSignals();
    qvr::sim::Simulator simulator(std::move(options), std::cout);
    return simulator.Run(stopFd);
}
