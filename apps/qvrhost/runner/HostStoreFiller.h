// Puts a checked configuration into the host store: channel records with their protocol
// lists, and RTU definitions (each with a fresh state: never in contact).
#pragma once

#include "RunnerConfig.h"

namespace qvr::runner {

void FillHostStore(const RunnerConfig& config);

}  // namespace qvr::runner
