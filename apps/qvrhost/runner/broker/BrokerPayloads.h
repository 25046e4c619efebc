// The bridge's own messages, as the JSON objects it publishes. Events (outcomes, frames,
// ports) go out as the event bus made them; these are the ones only the broker's door has.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace qvr::runner {

// Every message about a command names the run of the runner that sent it ("run"): ids start
// again at 1 at each start when there is no ledger file, and run and id together always name
// one command.

// A new run's name: 16 hexadecimal digits, from the system's random source.
std::string NewRunId();
// <prefix>/accepted: {"id":12,"run":"...","ref":"a1" or null,"rtu":7,"repeated":false}.
std::string AcceptedPayload(int id, const std::string& run, const std::string& ref, int rtu,
                            bool repeated);
// <prefix>/outcome for a cmd that was refused before it became a command:
// {"event":"outcome","time":...,"id":null,"run":...,"ref":...,"rtu":7 or null,
//  "outcome":"rejected","reason":"rtu: no [[rtu]] with id 9","attempts":0}.
std::string RejectedPayload(const std::string& run, const std::string& ref, int rtu,
                            const std::string& reason);
// An event's line (a JSON object without "run", as the event builder dumps it) with "run" as
// its last member, added to the text without reading the object again; a line that is not an
// object is left as it is.
std::string WithRun(const std::string& event, const std::string& run);
// <prefix>/status: {"online":true,"time":...,"run":...} and the members of status.
std::string StatusPayload(const nlohmann::ordered_json& status, const std::string& run);
// The last will and the status a stopping runner leaves.
std::string OfflinePayload();
// <prefix>/lost: {"event":"lost","time":...,"count":N}.
std::string LostPayload(std::uint64_t count);

}  // namespace qvr::runner
