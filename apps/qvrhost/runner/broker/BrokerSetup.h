// What the bridge needs to meet the broker, and how [mqtt] gives it.
#pragma once

#include <string>

#include "config/BrokerNames.h"
#include "config/RunnerConfig.h"
#include "core/Result.h"

namespace qvr::runner {

// Everything the bridge needs to meet the broker, resolved from [mqtt].
struct BrokerSetup {
    std::string url;  // as configured, for messages
    BrokerAddress address;
    std::string clientId;
    BrokerTopics topics{""};
    std::string username;
    std::string password;  // a secret: in no message, log line or status
    std::string caFile;    // empty: the system's authorities (with TLS)
    int qos = 1;
    int statusIntervalSecs = 60;
    std::string runId;  // this run's name, in every message about a command
};

// The setup of the configuration's [mqtt] (given): the default client id from hostName, the
// password from its file, a new run id. A failure is one line naming the key and the file.
Result<BrokerSetup> PrepareBrokerSetup(const RunnerConfig& config, const std::string& hostName);

}  // namespace qvr::runner
