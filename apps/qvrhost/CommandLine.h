// The runner's command line.
#pragma once

#include <string>

namespace qvr::runner {

struct CommandLine {
    std::string config;
    std::string pluginDir;      // empty: the default plug-in directory
    double durationSecs = 0.0;  // 0: until SIGINT or SIGTERM
    std::string logDir;         // empty: stdout only
    bool help = false;
};

// False with a message on a bad or missing option.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error);

std::string UsageText();

}  // namespace qvr::runner
