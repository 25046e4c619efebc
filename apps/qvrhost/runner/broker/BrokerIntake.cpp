/*
 * Turns one cmd payload into one answer message, which the caller publishes. Take checks in order:
 * a stopping runner, an unreadable cmd, a refusal by the command service. Each of these ends in
 * Reject, which logs a warning and builds the answer from the same reason.
 */
#include "broker/BrokerIntake.h"

#include "broker/BrokerCommand.h"
#include "core/RunnerMessage.h"
#include "core/TextCodec.h"

namespace qvr::runner {

BrokerMessage BrokerIntake::Take(const std::string& payload, bool retained, bool stopping) {
    // Read even when stopping, so that the refusal can still name ref and rtu.
    const BrokerCmdReading cmd = ReadBrokerCmd(payload, retained);
    if (stopping) {
        return Reject(cmd.ref, cmd.rtu, "the runner is stopping; no more commands are taken");
    }
    if (!cmd.ok) {
        return Reject(cmd.ref, cmd.rtu, cmd.error);
    }
    const SubmitResult r = m_control.Submit(cmd.command, m_where, cmd.ref);
    if (!r) {
        return Reject(cmd.ref, cmd.rtu, r.error());
    }
    return m_routes.Accepted(r->id, cmd.ref, cmd.command.rtu, r->repeated);
}

BrokerMessage BrokerIntake::Reject(const std::string& ref, int rtu, const std::string& reason) {
    // Only the log line is escaped; the answer below carries ref and reason unchanged.
    RunnerMessage(m_where + ": cmd" +
                      (ref.empty() ? std::string() : " ref " + EscapeControlBytes(ref)) +
                      " rejected: " + EscapeControlBytes(reason),
                  LogPriority::Warning);
    return m_routes.Rejected(ref, rtu, reason);
}

}  // namespace qvr::runner
