#include "ConfigReload.h"

#include "broker/BrokerBridge.h"
#include "broker/BrokerSetup.h"
#include "config/ChannelStringCheck.h"
#include "control/ControlSocket.h"
#include "core/TextCodec.h"
#include "ledger/LedgerSummary.h"

namespace qvr::runner {

namespace {

bool CheckControlGroup(const RunnerConfig& running, const RunnerConfig& next, std::string& error) {
    const ControlSection& control = next.control;
    if (control.group.empty() || control.group == running.control.group) {
        return true;
    }
    long gid = 0;
    if (LookUpGroup(control.group, gid)) {
        return true;
    }
    error = EscapeControlBytes(next.file) + ":" + std::to_string(control.groupLine) +
            ": control.group: no group \"" + EscapeControlBytes(control.group) +
            "\" on this system";
    return false;
}

bool CheckBroker(const RunnerConfig& next, std::string& error) {
    if (!next.mqtt.given) {
        return true;
    }
    if (!BrokerBridgeBuilt()) {
        error = EscapeControlBytes(next.file) + ":" + std::to_string(next.mqtt.line) +
                ": mqtt: this build of qvrhost has no broker bridge (it was built without "
                "libmosquitto)";
        return false;
    }
    BrokerSetup setup;
    return PrepareBrokerSetup(next, LocalHostName(), setup, error);
}

// The open ledger file was checked when it was opened; another place is checked as --check
// does.
bool CheckLedger(const RunnerConfig& running, const RunnerConfig& next, const char* stateDirectory,
                 std::string& error) {
    const std::string path = LedgerPath(next, stateDirectory);
    if (path.empty() || path == LedgerPath(running, stateDirectory)) {
        return true;
    }
    const Result<std::string> described = DescribeLedgerFile(path);
    if (described) {
        return true;
    }
    error = described.error();
    return false;
}

}  // namespace

bool RereadConfig(const Text& path, const ReloadChecks& checks, const RunnerConfig& running,
                  RunnerConfig& next, std::vector<std::string>& warnings, std::string& error) {
    if (!LoadRunnerConfig(path, next, error)) {
        return false;
    }
    warnings = ChannelStringWarnings(next);
    return CheckRegisteredNames(next, checks.channelTypeKnown, checks.protocolKnown, error,
                                checks.typeHint) &&
           CheckControlGroup(running, next, error) && CheckBroker(next, error) &&
           CheckLedger(running, next, checks.stateDirectory, error);
}

void KeepStartOnlySections(const RunnerConfig& running, RunnerConfig& next) {
    next.control = running.control;
    next.ledger = running.ledger;
    next.mqtt = running.mqtt;
}

}  // namespace qvr::runner
