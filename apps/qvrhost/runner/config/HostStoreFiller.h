// Puts a checked configuration into the host store: channel records with their protocol
// lists, and RTU definitions (each with a fresh state: never in contact).
#pragma once

#include "config/RunnerConfig.h"

namespace qvr::runner {

void FillHostStore(const RunnerConfig& config);

// A reload: the records of next replace those of running one by one, and those next no longer
// has are removed, so that a channel that keeps running finds its records at every lookup.
// An RTU that stays keeps its state.
void UpdateHostStore(const RunnerConfig& running, const RunnerConfig& next);

}  // namespace qvr::runner
