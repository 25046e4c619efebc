#include "ConfigReload.h"

#include "broker/BrokerBridge.h"
#include "broker/BrokerSetup.h"
#include "config/ChannelStringCheck.h"
#include "config/ConfigCrossChecks.h"
#include "config/ConfigFile.h"
#include "control/ControlSettings.h"
#include "core/TextCodec.h"
#include "ledger/LedgerSummary.h"

namespace qvr::runner {

namespace {

// The running control channel keeps its group; another one named is looked up as at a start.
Result<> CheckControlGroup(const RunnerConfig& running, const RunnerConfig& next) {
    if (next.control.group == running.control.group) {
        return {};
    }
    if (const Result<long> group = ControlGroupOf(next); !group) {
        return Failure{group.error()};
    }
    return {};
}

Result<> CheckBroker(const RunnerConfig& next) {
    if (!next.mqtt.given) {
        return {};
    }
    if (!BrokerBridgeBuilt()) {
        return Failure{EscapeControlBytes(next.file) + ":" + std::to_string(next.mqtt.line) +
                       ": mqtt: this build of qvrhost has no broker bridge (it was built "
                       "without libmosquitto)"};
    }
    if (const Result<BrokerSetup> setup = PrepareBrokerSetup(next, LocalHostName()); !setup) {
        return Failure{setup.error()};
    }
    return {};
}

// The open ledger file was checked when it was opened; another place is checked as --check
// does.
Result<> CheckLedger(const RunnerConfig& running, const RunnerConfig& next,
                     const char* stateDirectory) {
    const std::string path = LedgerPath(next, stateDirectory);
    if (path.empty() || path == LedgerPath(running, stateDirectory)) {
        return {};
    }
    const Result<std::string> described = DescribeLedgerFile(path);
    if (described) {
        return {};
    }
    return Failure{described.error()};
}

}  // namespace

Result<RunnerConfig> RereadConfig(const Text& path, const ReloadChecks& checks,
                                  const RunnerConfig& running, std::vector<std::string>& warnings) {
    Result<RunnerConfig> next = LoadRunnerConfig(path);
    if (!next) {
        return next;
    }
    const RunnerConfig& config = next.value();
    warnings = ChannelStringWarnings(config);
    // In turn: a later check (the broker's password file, the ledger file) is made only when
    // the ones before it passed.
    Result<> checked = CheckRegisteredNames(config, checks.channelTypeKnown, checks.protocolKnown,
                                            checks.typeHint);
    if (checked) {
        checked = CheckControlGroup(running, config);
    }
    if (checked) {
        checked = CheckBroker(config);
    }
    if (checked) {
        checked = CheckLedger(running, config, checks.stateDirectory);
    }
    if (!checked) {
        return Failure{checked.error()};
    }
    return next;
}

void KeepStartOnlySections(const RunnerConfig& running, RunnerConfig& next) {
    next.control = running.control;
    next.ledger = running.ledger;
    next.mqtt = running.mqtt;
}

}  // namespace qvr::runner
