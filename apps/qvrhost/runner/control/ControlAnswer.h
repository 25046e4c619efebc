// The control socket's answers: one request line in, one response line out (without the
// newline), whatever door the line came through.
#pragma once

#include <string>

#include "control/CommandService.h"
#include "events/EventBus.h"

namespace qvr::runner {

// A watch request also gives its kinds in watchKinds (else 0); the caller subscribes.
std::string AnswerRequest(CommandService& control, const std::string& line,
                          const std::string& source, EventKinds& watchKinds);

// {"ok":false,"error":REASON}.
std::string ControlErrorLine(const std::string& reason);

}  // namespace qvr::runner
