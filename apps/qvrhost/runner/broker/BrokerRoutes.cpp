/*
 * Pairs each payload with its topic, QoS and retain flag. Event sorts bus events by kind and
 * returns a message, a lost count or neither; the other methods each build one message. None of
 * them changes the object or publishes. Fields left out of a BrokerMessage keep their defaults:
 * not retained, and command 0.
 */
#include "broker/BrokerRoutes.h"

#include "broker/BrokerPayloads.h"

namespace qvr::runner {

EventRoute BrokerRoutes::Event(const RunnerEvent& e) const {
    EventRoute route;
    switch (e.kind) {
        case EventKind::Outcome:
            route.message = Outcome(e);
            break;
        case EventKind::Frame:
            // The configured QoS applies as it is here, so with 0 a frame is sent without an
            // acknowledgement.
            route.message = BrokerMessage{m_topics.Frame(e.rtu), e.json, m_qos};
            break;
        case EventKind::Port:
            route.message = BrokerMessage{m_topics.Port(e.port), e.json, m_qos};
            route.statusChanged = true;
            break;
        case EventKind::Lost:
            // No message here: the bridge adds the count to the outbox's, and Lost() later reports
            // the sum.
            route.lost = e.count;
            break;
        case EventKind::Dial:
        case EventKind::Log:
            break;
    }
    return route;
}

BrokerMessage BrokerRoutes::Outcome(const RunnerEvent& outcome) const {
    // The command id travels with the message, so the acknowledgement can be matched to the
    // command. CommandQos raises 0 to 1 and leaves 2.
    return BrokerMessage{m_topics.Outcome(), WithRun(outcome.json, m_run), CommandQos(), false,
                         outcome.command};
}

BrokerMessage BrokerRoutes::Status(const nlohmann::ordered_json& status) const {
    return BrokerMessage{m_topics.Status(), StatusPayload(status, m_run), m_qos, true};
}

BrokerMessage BrokerRoutes::Will() const {
    // The same topic as Status, and retained, so it replaces the online status kept at the broker.
    return BrokerMessage{m_topics.Status(), OfflinePayload(), m_qos, true};
}

BrokerMessage BrokerRoutes::Offline() const {
    return BrokerMessage{m_topics.Status(), OfflinePayload(), 1, true};
}

BrokerMessage BrokerRoutes::Lost(std::uint64_t count) const {
    return BrokerMessage{m_topics.Lost(), LostPayload(count), CommandQos()};
}

BrokerMessage BrokerRoutes::Accepted(int id, const std::string& ref, int rtu, bool repeated) const {
    return BrokerMessage{m_topics.Accepted(), AcceptedPayload(id, m_run, ref, rtu, repeated),
                         CommandQos()};
}

BrokerMessage BrokerRoutes::Rejected(const std::string& ref, int rtu,
                                     const std::string& reason) const {
    // Shares the outcome topic, but command stays 0: there is no command to mark delivered.
    return BrokerMessage{m_topics.Outcome(), RejectedPayload(m_run, ref, rtu, reason),
                         CommandQos()};
}

}  // namespace qvr::runner
