// A cmd the broker hands over, taken: read (BrokerCommand.h), submitted to the command
// service as any other door does, and answered with the id it got or, when it is refused,
// with an outcome "rejected" that names the sender's ref and the RTU as far as they can be
// read. A refusal is also a runner line. No broker here: the connection publishes the answer.
#pragma once

#include <string>

#include "broker/BrokerOutbox.h"
#include "broker/BrokerRoutes.h"
#include "control/CommandService.h"

namespace qvr::runner {

class BrokerIntake {
public:
    // where: "broker URL", the submitter's source and the head of its lines.
    BrokerIntake(CommandService& control, const BrokerRoutes& routes, std::string where)
        : m_control(control), m_routes(routes), m_where(std::move(where)) {}

    // The answer to the cmd payload (retained: as the broker marked it). A stopping runner
    // takes no more commands and says so.
    BrokerMessage Take(const std::string& payload, bool retained, bool stopping);

private:
    BrokerMessage Reject(const std::string& ref, int rtu, const std::string& reason);

    CommandService& m_control;
    const BrokerRoutes& m_routes;
    const std::string m_where;
};

}  // namespace qvr::runner
