// The runner's command line.
#pragma once

#include <string>

#include "link/DecimalSeconds.h"

namespace qvr::runner {

struct CommandLine {
    std::string config;
    std::string pluginDir;      // empty: the default plug-in directory
    double durationSecs = 0.0;  // 0: until SIGINT or SIGTERM
    std::string logDir;         // empty: stdout only
    std::string controlPath;    // empty: from the configuration, or the default place
    bool check = false;         // validate the configuration and the plug-ins, start nothing
    bool help = false;
    bool version = false;
};

// Reads "--option value" and "--option=value" (GNU style). False with a message on a bad or
// missing option.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error);

// A number of seconds written in decimal, read as the simulator reads it.
using qvr::link::ParseDecimalSeconds;

std::string UsageText();
// "qvrhost 1.0.0".
std::string VersionText();

}  // namespace qvr::runner
