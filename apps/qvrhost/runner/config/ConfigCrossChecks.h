// What the records of a configuration say of each other, checked once each record has been
// read: port numbers and channel names unique, every channel on a configured port, every RTU
// served by exactly one channel, every command for a configured RTU; and, once the plug-ins
// are loaded, the channel types and protocol names they register. Errors in the file's form,
// "FILE:LINE: key: what is wrong".
#pragma once

#include <functional>
#include <string>

#include "config/RunnerConfig.h"
#include "core/Result.h"
#include "host/Text.h"

namespace qvr::runner {

// The cross references among the file's own records.
Result<> CheckCrossReferences(const RunnerConfig& config);

// What only the loaded plug-ins and protocols can tell: unknown channel types and protocol
// names. typeHint, when given, follows an unknown channel type in parentheses (where the
// plug-ins were looked for, which types they brought).
Result<> CheckRegisteredNames(const RunnerConfig& config,
                              const std::function<bool(const Text&)>& channelTypeKnown,
                              const std::function<bool(const Text&)>& protocolKnown,
                              const std::string& typeHint = std::string());

// A channel's name is the source of its log lines and names its log file, so it must print
// as one plain field, must not pass for an RTU's source ("RTU 7") or share a file, and must
// not name a Windows device (the same configuration runs on both systems). What is wrong with
// it, without file or line.
Result<> CheckChannelName(const Text& name);

}  // namespace qvr::runner
