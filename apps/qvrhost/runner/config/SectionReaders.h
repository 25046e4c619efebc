// The sections of a configuration file, each read into its part of the model: [host],
// [ledger], [control], [mqtt], [http] and the [[port]], [[channel]], [[rtu]] and [[command]]
// tables. What one record says is checked here; what records say of each other is checked
// after (ConfigCrossChecks).
#pragma once

#include <toml++/toml.h>

#include "config/RunnerConfig.h"
#include "core/Result.h"
#include "host/Text.h"

namespace qvr::runner {

// Every key of root into cfg; the first error as "FILE:LINE: key: what is wrong".
Result<> ReadSections(const toml::table& root, const Text& file, RunnerConfig& cfg);

}  // namespace qvr::runner
