/*
 * Judges a finished configuration check in two stages, the plug-ins first and then the ledger
 * file, ending with one error line at the first failure and with a line of totals when both hold.
 */
#include "CheckReport.h"

#include <cstdlib>

#include "core/RunnerMessage.h"
#include "ledger/LedgerSummary.h"
#include "process/StateDirectory.h"

namespace qvr::runner {

bool ReportCheck(const CheckFacts& facts) {
    if (facts.pluginErrors > 0) {
        RunnerMessage("check failed: " + std::to_string(facts.pluginErrors) + " plug-in(s) of " +
                          facts.pluginDirs + " did not load",
                      LogPriority::Error);
        return false;
    }
    // Dereferenced without a test, so the caller must have set config, which is null by default.
    const RunnerConfig& config = *facts.config;
    const std::optional<std::string> state = StateDirectory();
    const Result<std::string> ledger =
        DescribeLedgerFile(LedgerPath(config, state ? state->c_str() : nullptr));
    if (!ledger) {
        RunnerMessage("check failed: " + ledger.error(), LogPriority::Error);
        return false;
    }
    RunnerMessage(ledger.value());
    // Warnings never fail the check: none leaves the line ending at "loaded", while two append ",
    // 2 warning(s)".
    RunnerMessage("check passed: " + facts.configPath + ", " +
                  std::to_string(config.channels.size()) + " channel(s), " +
                  std::to_string(config.rtus.size()) + " RTU(s), " +
                  std::to_string(config.commands.size()) + " command(s), " +
                  std::to_string(facts.pluginsLoaded) + " plug-in(s) loaded" +
                  (facts.warnings == 0 ? std::string()
                                       : ", " + std::to_string(facts.warnings) + " warning(s)"));
    return true;
}

}  // namespace qvr::runner
