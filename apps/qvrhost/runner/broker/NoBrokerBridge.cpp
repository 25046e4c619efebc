// A build without libmosquitto: no broker bridge, and a configuration asking for one is told
// so plainly.
#include "broker/BrokerBridge.h"

namespace qvr::runner {

bool BrokerBridgeBuilt() {
    return false;
}

std::string LocalHostName() {
    return {};
}

Result<> SystemAuthoritiesUsable() {
    return {};
}

Result<std::unique_ptr<BrokerBridge>> StartBrokerBridge(const BrokerSetup&, CommandService&,
                                                        EventBus&, DeliveredReport,
                                                        const UndeliveredOutcomes&) {
    return Failure{
        "this build of qvrhost has no broker bridge (it was built without libmosquitto)"};
}

}  // namespace qvr::runner
