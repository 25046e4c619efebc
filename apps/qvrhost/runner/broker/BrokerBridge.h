// The broker bridge: the runner's door to an MQTT broker. It is one more consumer of the
// event bus and one more submitter through CommandService, beside the control socket:
//
//   <prefix>/cmd             in: a command, the fields of a send and an optional ref
//   <prefix>/accepted        out: the id a cmd got (repeated: its ref was taken already)
//   <prefix>/outcome         out: one per settled command, and one per refused cmd
//   <prefix>/rtu/<id>/frame  out: each frame the LINK protocol handled
//   <prefix>/port/<n>        out: a port lost, unavailable or reopened
//   <prefix>/status          out, retained: what `qvrctl status` shows, with "online"
//   <prefix>/lost            out: how many messages the outbox dropped while the broker was away
//
// The bridge has a thread of its own; channels only ever hand it events through the bus,
// which never waits. While the broker is away the messages wait in a bounded outbox
// (BrokerOutbox) and the bridge tries again with back-off (ReconnectBackoff).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/BrokerSetup.h"
#include "config/BrokerNames.h"
#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "core/Result.h"
#include "events/EventBus.h"
#include "ledger/CommandLedger.h"

namespace qvr::runner {

class BrokerBridge {
public:
    virtual ~BrokerBridge() = default;
    // What waits goes out for at most `flush` (while connected), then the status turns
    // {"online":false} and the connection is closed. After Stop nothing is submitted.
    virtual void Stop(std::chrono::milliseconds flush) = 0;
    // Whether the broker has accepted the present connection (any thread may ask).
    virtual bool IsConnected() const = 0;
};

// Called with a command's id once the broker has its outcome.
using DeliveredReport = std::function<void(int id)>;
// The outcomes settled before the bridge started that the broker has not had.
using UndeliveredOutcomes = std::function<std::vector<LedgerEntry>()>;

// True when this build has a broker bridge.
bool BrokerBridgeBuilt();
// The machine's name, for the default client id; empty when unknown.
std::string LocalHostName();
// Whether a TLS connection without ca_file can check the broker against the system's own
// certificate authorities; why not, when not.
Result<> SystemAuthoritiesUsable();
// Starts the bridge's thread; it connects on its own and keeps trying. undelivered (may be
// empty) gives the outcomes settled before (an earlier run) that the broker has not had; they
// are published first. A failure when this build has no bridge or the system gives no wake.
Result<std::unique_ptr<BrokerBridge>> StartBrokerBridge(const BrokerSetup& setup,
                                                        CommandService& control, EventBus& bus,
                                                        DeliveredReport delivered,
                                                        const UndeliveredOutcomes& undelivered);

}  // namespace qvr::runner
