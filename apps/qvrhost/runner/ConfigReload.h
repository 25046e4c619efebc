// A reload's reading of the configuration file: everything a start (and --check) checks,
// without opening or starting anything, and what of it a running host takes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/RunnerConfig.h"
#include "core/Result.h"
#include "host/Text.h"

namespace qvr::runner {

struct ReloadChecks {
    std::function<bool(const Text&)> channelTypeKnown;  // by the plug-ins loaded at the start
    std::function<bool(const Text&)> protocolKnown;
    std::string typeHint;        // follows an unknown channel type, as at the start
    const char* stateDirectory;  // systemd's $STATE_DIRECTORY, may be null
};

// Reads path and checks it as a start does: syntax, keys, cross references, channel types and
// protocols, the control group, the broker's settings and password file, the ledger file when
// its place changed. On failure the one line of what is wrong ("FILE:LINE: key: ...").
// warnings: what the channels will not read of their two strings.
Result<RunnerConfig> RereadConfig(const Text& path, const ReloadChecks& checks,
                                  const RunnerConfig& running, std::vector<std::string>& warnings);

// What a running host keeps until its next start: next takes running's [control], [ledger] and
// [mqtt] (the socket, the open ledger file and the broker connection stay as they are).
void KeepStartOnlySections(const RunnerConfig& running, RunnerConfig& next);

}  // namespace qvr::runner
