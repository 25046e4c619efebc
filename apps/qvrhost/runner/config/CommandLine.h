// The runner's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Result.h"
#include "link/DecimalSeconds.h"

namespace qvr::runner {

// How much the runner prints besides its own messages.
enum class Verbosity {
    Quiet,    // -q: no channel or RTU lines on stdout (the --log-dir files keep them)
    Normal,   // the channel and RTU lines on stdout
    Verbose,  // -v: also every frame, dial text, modem result and port event on stderr
};

struct CommandLine {
    std::string config;                   // empty: none given (see DefaultConfigPath)
    std::vector<std::string> pluginDirs;  // in the order given; empty: the default directory
    double durationSecs = 0.0;            // 0: until SIGINT or SIGTERM
    std::string logDir;                   // empty: stdout only
    std::string controlPath;              // empty: from the configuration, or the default place
    bool check = false;  // validate the configuration and the plug-ins, start nothing
    Verbosity verbosity = Verbosity::Normal;
    bool help = false;
    bool version = false;
};

// Reads "--option value", "--option=value" and "-c value" (GNU style). Without --config, the
// configuration is defaultConfig when that names a file that exists. What is wrong on a bad or
// missing option.
Result<CommandLine> ParseCommandLine(
    int argc, const char* const* argv,
    const std::optional<std::string>& defaultConfig = std::nullopt);

// A number of seconds written in decimal, read as the simulator reads it.
using qvr::link::ParseDecimalSeconds;

// The help text of the Linux runner; SystemUsageText (config/UsageText.h) is this build's own.
std::string UsageText();
// "qvrhost 1.0.0".
std::string VersionText();
// The configuration used without --config as the help names it: DefaultConfigPath, or
// "%ProgramData%\qvrhost\qvrhost.toml" where that is none.
std::string DefaultConfigPathText();

}  // namespace qvr::runner
