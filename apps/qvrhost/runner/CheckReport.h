// qvrhost --check: what the runner says of a configuration it read and of the plug-ins it
// loaded, without starting anything.
#pragma once

#include <cstddef>
#include <string>

#include "config/RunnerConfig.h"

namespace qvr::runner {

struct CheckFacts {
    const RunnerConfig* config = nullptr;
    std::string configPath;  // as the command line gave it
    std::size_t pluginsLoaded = 0;
    std::size_t pluginErrors = 0;  // plug-ins that did not load
    std::string pluginDirs;        // the directories searched, as messages name them
    std::size_t warnings = 0;      // of the configuration
};

// The report's lines, as runner messages: a plug-in that did not load fails the check even
// when no channel needs it, and so does a ledger file that cannot be looked at. True when
// the check passed.
bool ReportCheck(const CheckFacts& facts);

}  // namespace qvr::runner
