// How an event's JSON object is built: its kind and time first, then its own fields, dumped
// once into the event that every consumer hands on as it is.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "events/RunnerEvent.h"
#include "host/DateTime.h"

namespace qvr::runner {

// The time "YYYY-MM-DD HH:MM:SS" when present, null when not.
nlohmann::ordered_json EventTimeOrNull(bool present, DateTime at);
// {"event": KIND, "time": now}: every event starts with its kind and the time it happened.
nlohmann::ordered_json BeginEvent(EventKind kind);
// The event of the object j: its line, dumped once, and the fields consumers act on (see
// RunnerEvent), set from the same members of j, so that the two cannot disagree.
EventPtr FinishEvent(EventKind kind, int rtu, const std::string& channel,
                     const nlohmann::ordered_json& j, int command = 0);

}  // namespace qvr::runner
