// The bridge's own messages, as the JSON objects it publishes. Events (outcomes, frames,
// ports) go out as the event bus made them; these are the ones only the broker's door has.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace qvr::runner {

// <prefix>/accepted: {"id":12,"ref":"a1" or null,"rtu":7,"repeated":false}.
std::string AcceptedPayload(int id, const std::string& ref, int rtu, bool repeated);
// <prefix>/outcome for a cmd that was refused before it became a command:
// {"event":"outcome","time":...,"id":null,"ref":...,"rtu":7 or null,"outcome":"rejected",
//  "reason":"rtu: no [[rtu]] with id 9","attempts":0}.
std::string RejectedPayload(const std::string& ref, int rtu, const std::string& reason);
// <prefix>/status: {"online":true,"time":...} and the members of status.
std::string StatusPayload(const nlohmann::ordered_json& status);
// The last will and the status a stopping runner leaves.
std::string OfflinePayload();
// <prefix>/lost: {"event":"lost","time":...,"count":N}.
std::string LostPayload(std::uint64_t count);

}  // namespace qvr::runner
