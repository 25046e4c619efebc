/*
 * Moves one command from queued to its outcome, passing the moves on to the ledger. MarkSending
 * notes the attempts before a write, and LearnAfterStep compares them with the host's command
 * after the step. A command whose frame was refused goes through Hold and ReturnHeld instead, so
 * the refused write costs it nothing. Once Settled, a life takes no further outcome.
 */
#include "channels/CommandLife.h"

#include <string>

namespace qvr::runner {

void CommandLife::Queue(DateTime at) {
    m_ledger.MarkQueued(m_id, at);
}

Result<> CommandLife::MarkSending(const CQVRCommand& command) {
    // The pass has not counted this attempt yet, hence the + 1: after 2 attempts the ledger is
    // told 3. On refusal the stage stays as it was.
    if (!m_ledger.MarkSending(m_id, command.m_nSendCount + 1)) {
        return Failure{"command " + std::to_string(m_id) +
                       ": the ledger could not keep its sending mark"};
    }
    m_stage = Stage::Sending;
    m_attemptsBeforeMark = command.m_nSendCount;
    m_held.reset();
    return {};
}

void CommandLife::TakeBackSending() {
    if (m_stage != Stage::Sending) {
        return;
    }
    m_stage = Stage::Queued;
    m_ledger.MarkNotSent(m_id);
}

void CommandLife::Hold(const CQVRCommand& command) {
    // The first hold wins: a later refused write would otherwise save values the earlier one had
    // already changed.
    if (!m_held) {
        m_held = Held{command.m_nSendCount, command.m_tmDue, command.m_tmLastSend};
    }
}

CommandLife::Learned CommandLife::LearnAfterStep(const CQVRCommand& command,
                                                 std::uint64_t sentOrder) {
    // The stage test lets this happen once per command, so later steps leave its sentOrder alone.
    if (command.m_nState == kCommandStateSent && m_stage != Stage::Sent) {
        m_stage = Stage::Sent;
        m_sentOrder = sentOrder;
        m_ledger.MarkSent(m_id, command.m_tmLastSend, command.m_nSendCount);
        return Learned::Sent;
    }
    if (m_stage != Stage::Sending) {
        return Learned::Nothing;
    }
    m_stage = Stage::Queued;
    // Its attempts did not move: the pass wrote another command's frame, alike in bytes.
    if (command.m_nSendCount == m_attemptsBeforeMark) {
        m_ledger.MarkNotSent(m_id);
        return Learned::NotSent;
    }
    // The write failed: the failed-command sink counted it as failed already.
    return Learned::Failed;
}

void CommandLife::ReturnHeld(CQVRCommand& command, bool ledgerWrites) {
    if (!m_held) {
        return;
    }
    // These two go back even while the ledger refuses; the hold then stays, and state and due time
    // wait for its end.
    command.m_nSendCount = m_held->sendCount;
    command.m_tmLastSend = m_held->lastSend;
    if (ledgerWrites) {
        command.m_nState = 0;
        command.m_tmDue = m_held->due;
        m_held.reset();
    }
}

bool CommandLife::MayBeOnTheLine(const CQVRCommand& command) const {
    return command.m_nState == kCommandStateSent || m_stage == Stage::Sending;
}

void CommandLife::LeftList(int sendCount) {
    // The count must be stored before the release: whoever sees m_left set through the acquire
    // load then sees the count too.
    m_sendCountAtLeaving = sendCount;
    m_left.store(true, std::memory_order_release);
}

bool CommandLife::SettleLeft(DateTime at) {
    return Settle(CommandOutcome::RemovedEmpty, at, m_sendCountAtLeaving, OutcomeLine::Print);
}

bool CommandLife::Settle(CommandOutcome outcome, DateTime at, int sendCount, OutcomeLine line) {
    if (m_stage == Stage::Settled) {
        return false;
    }
    m_stage = Stage::Settled;
    // A held frame never went out: the attempt its refused write counted is none.
    if (m_held) {
        sendCount = m_held->sendCount;
        m_held.reset();
    }
    return m_ledger.Settle(m_id, outcome, at, sendCount, line);
}

void CommandLife::KeepForNextStart(DateTime at) {
    if (m_stage == Stage::Settled) {
        return;
    }
    m_stage = Stage::Settled;
    m_held.reset();
    m_ledger.KeepForNextStart(m_id, at);
}

LedgerCommand::~LedgerCommand() {
    m_life->LeftList(m_nSendCount);
}

}  // namespace qvr::runner
