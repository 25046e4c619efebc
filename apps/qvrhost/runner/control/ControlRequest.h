// One request line of the control socket, read and checked; pure.
//
//   {"request":"send","rtu":7,"param":3}           a command, with the fields of [[command]]
//                                                  and an optional "ref" (as a broker's cmd)
//   {"request":"command","id":12}                  where command 12 stands
//   {"request":"cancel","id":12}                   take back a command not sent yet
//   {"request":"status"}                           channels, RTUs and open commands
//   {"request":"watch","events":["outcome","frame"]}  events from now on (all kinds without
//                                                  "events")
#pragma once

#include <string>

#include "config/RunnerConfig.h"
#include "core/Result.h"
#include "events/RunnerEvent.h"

namespace qvr::runner {

enum class RequestType { Send, Command, Cancel, Status, Watch };

struct ControlRequest {
    RequestType type = RequestType::Status;
    CommandConfig command;  // send
    std::string ref;        // send: the sender's own name for it, or empty
    int id = 0;             // command, cancel
    EventKinds events = 0;  // watch
};

// A one-line reason ("rtu: expected an integer") for a line that is not one JSON
// object, names no known request, or has a missing, unknown, repeated or bad field. A send's
// fields are checked as the configuration checks a [[command]]; whether its RTU and protocol
// exist is for the runner to say.
Result<ControlRequest> ParseControlRequest(const std::string& line);

// A command as a broker's cmd message brings it: one JSON object with the fields of a send
// (a "request":"send" may stand in it too) and an optional "ref", the sender's own name for
// it. Checked as a send is; ref as CheckRef says. ref is filled in whenever the message
// holds a fit one, also when another field is wrong, so that a refusal can name it.
Result<CommandConfig> ParseBrokerCommand(const std::string& message, std::string& ref);

}  // namespace qvr::runner
