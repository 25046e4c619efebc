// What [control] and --control ask of the control channel, checked before anything starts:
// the group exists on this system, and this system can serve at the place. Errors in the
// configuration's form ("FILE:LINE: control.group: ...") or naming --control.
#pragma once

#include <string>

#include "config/RunnerConfig.h"
#include "core/Result.h"

namespace qvr::runner {

// The group [control] group names, as a number; -1 when it names none.
Result<long> ControlGroupOf(const RunnerConfig& config);

// Whether this system can serve the control channel at the place fromCommandLine (--control)
// or the configuration gives; no place at all is fine.
Result<> CheckControlPlaceOf(const std::string& fromCommandLine, const RunnerConfig& config);

}  // namespace qvr::runner
