// Which message goes where at the broker: for each event of the bus and each message of the
// bridge's own, its topic, its payload, its QoS and whether the broker retains it. Pure: the
// connection (MosquittoBridge.cpp) only publishes what this gives.
//
// What is about a command (an outcome, an accepted cmd, a refusal, the lost count) goes at
// QoS 1 at least, whatever [mqtt] qos says: the broker acknowledges it, and an outcome is
// marked delivered only then. The status is the one retained message.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "broker/BrokerOutbox.h"
#include "config/BrokerNames.h"
#include "events/RunnerEvent.h"

namespace qvr::runner {

// What the bridge does with one event it took from the bus.
struct EventRoute {
    std::optional<BrokerMessage> message;  // none for the kinds the broker is not sent
    std::uint64_t lost = 0;                // events the bus dropped before the bridge took them
    bool statusChanged = false;            // the status is sent again (a port changed)
};

class BrokerRoutes {
public:
    // qos: [mqtt] qos; run: this run's name (BrokerPayloads.h).
    BrokerRoutes(BrokerTopics topics, std::string run, int qos)
        : m_topics(std::move(topics)), m_run(std::move(run)), m_qos(qos) {}

    const BrokerTopics& Topics() const { return m_topics; }
    const std::string& Run() const { return m_run; }

    // An outcome to <prefix>/outcome with the run, a frame to rtu/<id>/frame, a port event to
    // port/<n>, each as the bus made it; a lost event adds to the lost count; dial and log
    // events stay in the runner.
    EventRoute Event(const RunnerEvent& event) const;
    // An outcome event, from the bus or from an earlier run's ledger, marked with its command.
    BrokerMessage Outcome(const RunnerEvent& outcome) const;
    // The status, retained.
    BrokerMessage Status(const nlohmann::ordered_json& status) const;
    // The last will: the offline status, retained, at [mqtt] qos.
    BrokerMessage Will() const;
    // The offline status a stopping runner leaves, retained, at QoS 1.
    BrokerMessage Offline() const;
    // <prefix>/lost with the count of messages dropped.
    BrokerMessage Lost(std::uint64_t count) const;
    // The id a cmd got.
    BrokerMessage Accepted(int id, const std::string& ref, int rtu, bool repeated) const;
    // The outcome of a cmd refused before it became a command.
    BrokerMessage Rejected(const std::string& ref, int rtu, const std::string& reason) const;

private:
    int CommandQos() const { return m_qos > 1 ? m_qos : 1; }

    BrokerTopics m_topics;
    std::string m_run;
    int m_qos;
};

}  // namespace qvr::runner
