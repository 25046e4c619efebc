// What qvrctl takes from the runner's lines, each field's type checked before it is used: a
// runner of another version, or something else on the socket, gets a clear message, never an
// abort. Pure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "CtlOptions.h"

namespace qvr::ctl {

// Empty when the response to a request of that verb has every field qvrctl reads in its type,
// else "FIELD: expected ...". The response is an object holding "ok".
std::string ResponseProblem(const nlohmann::json& response, Verb verb);

// The same for an event line (an object holding "event").
std::string EventProblem(const nlohmann::json& event);

}  // namespace qvr::ctl
