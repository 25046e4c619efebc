#include "core/RunnerSignalsBlocked.h"

namespace qvr::runner {

// Console events arrive on a thread of the system's, never on the channel threads: there is
// nothing to block.
RunnerSignalsBlocked::RunnerSignalsBlocked() = default;
RunnerSignalsBlocked::~RunnerSignalsBlocked() = default;

}  // namespace qvr::runner
