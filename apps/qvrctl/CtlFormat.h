// How qvrctl shows the runner's answers and events to a person. Pure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qvr::ctl {

// One line (no newline) for an event object: "2026-05-04 10:00:01 outcome command 12 (RTU 7,
// channel direct): answered, 1 attempt(s)".
std::string FormatEvent(const nlohmann::json& event);

// "command 12 (RTU 7, channel direct): sent, 1 attempt(s), 0 failed; due ..., sent ...".
std::string FormatCommand(const nlohmann::json& entry);

// The status answer as three tables: channels, RTUs, commands without an outcome.
std::string FormatStatus(const nlohmann::json& status);

}  // namespace qvr::ctl
