// The runner: configuration -> plug-ins -> host store -> one thread per channel -> the main
// loop (relay, signals, status) -> a clean stop with every command's outcome.
#pragma once

#include <string>
#include <vector>

#include "config/CommandLine.h"

namespace qvr::runner {

struct RunSettings {
    std::string configPath;
    std::vector<std::string> pluginDirs;  // where the channel plug-ins are loaded from, in turn
    double durationSecs = 0.0;            // 0: until a stop signal
    std::string logDir;                   // empty: stdout only
    bool checkOnly = false;               // load the configuration and the plug-ins, then stop
    std::string controlPath;              // empty: [control] socket, else the default place
    Verbosity verbosity = Verbosity::Normal;
};

// Runs until a stop signal or the duration; returns the exit status (0 after a normal stop,
// 1 when the channels or the control socket could not be started, 2 for a bad
// configuration). With checkOnly it opens no port and starts no channel: 0 when the
// configuration and every plug-in loaded, else 2.
int RunHost(const RunSettings& settings);

}  // namespace qvr::runner
