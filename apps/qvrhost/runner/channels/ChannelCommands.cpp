/*
 * Carries ledger commands through one channel, from waiting for their due time to a settled
 * outcome. Commands wait in m_scheduled, move into the host's m_arrCommand when due, and are
 * watched there: BeforeWrite marks them ahead of a write, NoteAnswer matches replies, and
 * BetweenSteps settles, removes and enters commands between the host's steps. A CommandLife shared
 * between the listed command and m_lives lets an outcome be settled even after the host has
 * destroyed the command. The list is worked on under m_csCommand, while the RTU views and the call
 * end time have mutexes of their own. Drain or HandOver empties everything when the channel stops.
 */
#include "channels/ChannelCommands.h"

#include <algorithm>
#include <mutex>

#include "channels/CommandsOfFrame.h"
#include "host/Command.h"
#include "host/RtuRecords.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

// The channel, ledger and status are kept by reference, so all three must outlive this object.
ChannelCommands::ChannelCommands(CQVRAcqThread& channel, CommandLedger& ledger,
                                 ChannelStatus& status, int replyTimeoutSecs)
    : m_channel(channel),
      m_ledger(ledger),
      m_status(status),
      m_replyTimeoutSecs(replyTimeoutSecs) {}

// The life made here is held only by the schedule entry; m_lives learns of it when MakeCommand
// puts the command on the list.
void ChannelCommands::Schedule(const CommandConfig& command, int ledgerId, DateTime dueAt,
                               int attemptsSoFar) {
    m_scheduled.push_back({command, ledgerId, dueAt, attemptsSoFar,
                           std::make_shared<CommandLife>(m_ledger, ledgerId)});
    // EnterDueCommands reads from the front and stops at the first entry not yet due, so the order
    // must hold after each insertion. A stable sort keeps equal times in order of arrival: A and B
    // at 10:00 followed by C at 09:00 gives C, A, B.
    std::stable_sort(m_scheduled.begin(), m_scheduled.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.dueAt < b.dueAt; });
}

void ChannelCommands::EnterNow(const CommandConfig& command, int ledgerId, DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    m_channel.m_arrCommand.Add(
        MakeCommand(command, std::make_shared<CommandLife>(m_ledger, ledgerId), now));
}

// Looks in three places in turn: the schedule, the lives whose command the host destroyed, and the
// host's list. Only a command that cannot have reached the line is cancelled; AlreadySent leaves
// it on the list to be answered or to time out.
ChannelCommands::CancelResult ChannelCommands::Cancel(int ledgerId, DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    for (auto it = m_scheduled.begin(); it != m_scheduled.end(); ++it) {
        if (it->ledgerId != ledgerId) {
            continue;
        }
        // Takes a share before the erase, because the schedule entry may hold the only one and
        // Settle still needs the life.
        const std::shared_ptr<CommandLife> life = it->life;
        m_scheduled.erase(it);
        life->Settle(CommandOutcome::Cancelled, now, 0, OutcomeLine::Print);
        return CancelResult::Cancelled;
    }
    // One the host destroyed since the last step gets the outcome the step's care would give.
    if (const auto left = m_lives.find(ledgerId);
        left != m_lives.end() && left->second->HasLeftList()) {
        left->second->SettleLeft(now);
        m_lives.erase(left);
        return CancelResult::NotHere;
    }
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (IdOf(c) != ledgerId) {
            continue;
        }
        // A frame taken to go out in the last pass may be on the line, however its write ended.
        if (MayBeOnTheLine(*c)) {
            return CancelResult::AlreadySent;
        }
        Remove(i, CommandOutcome::Cancelled, now);
        return CancelResult::Cancelled;
    }
    return CancelResult::NotHere;
}

// Copies the states at once, so that RtuViews shows the new set without waiting for the next step.
void ChannelCommands::ServeRtus(std::vector<int> rtuIds) {
    m_rtus = std::move(rtuIds);
    CopyRtuStates();
}

std::vector<ChannelCommands::RtuView> ChannelCommands::RtuViews() const {
    std::lock_guard<std::mutex> lock(m_viewMutex);
    return m_rtuViews;
}

// Builds the new views first and holds m_viewMutex only for the swap, so readers are not kept
// waiting by the lookups. An RTU the host has no state for still gets a view, with its id and
// default values.
void ChannelCommands::CopyRtuStates() {
    std::vector<RtuView> views;
    for (int id : m_rtus) {
        RtuView v;
        v.id = id;
        if (const CRTUState* state = CRTUState::GetRTUState(id)) {
            v.awake = state->m_bAwake;
            v.dialling = state->m_bDialing;
            v.busy = state->m_bBusy;
            v.lastContact = state->m_tmLastContact;
        }
        views.push_back(v);
    }
    std::lock_guard<std::mutex> lock(m_viewMutex);
    m_rtuViews = std::move(views);
}

void ChannelCommands::KnowTextAddress(int rtuId, const Text& phone) {
    m_textAddresses[rtuId] = phone;
}

// Only the RTU and phone of the command are used. Sorting by expiry makes NoteAnswer, which takes
// the first match, use up the reply that would lapse soonest.
void ChannelCommands::OweReply(int ledgerId, const CommandConfig& command, DateTime sentAt) {
    m_owed.push_back({ledgerId, command.rtu, command.phone, sentAt + TimeSpan(m_replyTimeoutSecs)});
    std::stable_sort(m_owed.begin(), m_owed.end(),
                     [](const Owed& a, const Owed& b) { return a.until < b.until; });
}

// In dial mode every frame carries the RTU's own two-byte address, the one its reply carries.
bool ChannelCommands::AnswersTo(int rtu, const Text& phone) const {
    if (m_status.dialPort >= 0) {
        return true;
    }
    // An RTU with no known text address accepts any phone; once one is known, the command's phone
    // must equal it.
    const auto known = m_textAddresses.find(rtu);
    return known == m_textAddresses.end() || known->second == phone;
}

// The end time itself counts as expired: a command sent at 12:00:00 with a 30 second timeout is
// owed a reply through 12:00:29 and forgotten at 12:00:30.
void ChannelCommands::ForgetOwedUntil(DateTime now) {
    m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(),
                                [now](const Owed& o) { return !(now < o.until); }),
                 m_owed.end());
}

// Gives a reply to one command at most. Owed replies of commands already settled as interrupted
// come first, then the longest-sent command on the list. The second value returned is true for
// such a late reply.
ChannelCommands::AnswerMatch ChannelCommands::NoteAnswer(int rtuId, DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    ForgetOwedUntil(now);
    for (auto it = m_owed.begin(); it != m_owed.end(); ++it) {
        if (it->rtu != rtuId || !AnswersTo(rtuId, it->phone)) {
            continue;
        }
        const int id = it->ledgerId;
        m_owed.erase(it);
        RunnerMessage("a late reply of RTU " + std::to_string(rtuId) + " on channel " +
                      m_status.name + " answers command " + std::to_string(id) +
                      ", interrupted at the last stop; its outcome stays interrupted");
        return {id, true};
    }
    // Zero stands for "none found", as IdOf also gives 0 for a command without a life.
    int oldest = 0;
    std::uint64_t oldestSeq = 0;
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (c->m_nRTUID != rtuId || c->m_nState != kCommandStateSent ||
            !AnswersTo(rtuId, c->m_strPhoneNo)) {
            continue;
        }
        const CommandLife* life = LifeOf(c);
        // Passes over commands that have no place in the send order yet and those an earlier reply
        // already matched. With send orders 4 and 7 waiting, the first reply takes 4, the second
        // takes 7, and a third before the next step counts as unmatched.
        if (!life || life->SentOrder() == 0 ||
            std::find(m_answers.begin(), m_answers.end(), life->Id()) != m_answers.end()) {
            continue;
        }
        if (oldest == 0 || life->SentOrder() < oldestSeq) {
            oldest = life->Id();
            oldestSeq = life->SentOrder();
        }
    }
    if (oldest == 0) {
        ++m_status.unmatchedReplies;
        return {};
    }
    // Only noted here; the command stays on the list until SettleAnswers removes it.
    m_answers.push_back(oldest);
    return {oldest, false};
}

// Keeps the latest end when several calls end before the next step, and needs only its own mutex
// rather than m_csCommand.
void ChannelCommands::NoteCallEnded(DateTime at) {
    std::lock_guard<std::mutex> lock(m_callEndMutex);
    if (!m_callEndedAt || *m_callEndedAt < at) {
        m_callEndedAt = at;
    }
}

// Under m_csCommand, between two steps, like every other change the host makes to the RTU
// states of its channels. Only ever back: a contact already older stays.
void ChannelCommands::MoveContactsBackAfterCallEnd() {
    std::optional<DateTime> endedAt;
    {
        std::lock_guard<std::mutex> lock(m_callEndMutex);
        // The swap leaves the member empty, so one call end moves the contacts back once and not
        // again at every step.
        endedAt.swap(m_callEndedAt);
    }
    if (!endedAt) {
        return;
    }
    // The limit applies to every RTU this channel serves: a last contact later than it is set to
    // it.
    const DateTime latest = *endedAt - TimeSpan(kContactBeforeCallEndSecs);
    for (const int rtu : m_rtus) {
        CRTUState* state = CRTUState::GetRTUState(rtu);
        if (state && latest < state->m_tmLastContact) {
            state->m_tmLastContact = latest;
        }
    }
}

int ChannelCommands::IdOf(const CQVRCommand* command) const {
    const CommandLife* life = LifeOf(command);
    return life ? life->Id() : 0;
}

// The cast tells the runner's own commands from others on the same list; those, and a null
// pointer, give null, which callers must check.
CommandLife* ChannelCommands::LifeOf(const CQVRCommand* command) {
    const auto* own = dynamic_cast<const LedgerCommand*>(command);
    return own ? &own->Life() : nullptr;
}

// A command with a life asks the life, which can know of a write that the state does not show. For
// any other command the sent state is the only sign.
bool ChannelCommands::MayBeOnTheLine(const CQVRCommand& command) {
    const CommandLife* life = LifeOf(&command);
    return life ? life->MayBeOnTheLine(command) : command.m_nState == kCommandStateSent;
}

void ChannelCommands::SwitchCommand(CQVRAcqThread& /*channel*/, CQVRCommand* command) {
    const int id = IdOf(command);
    if (const CommandLife* life = LifeOf(command); life && life->IsHeld()) {
        return;  // its frame was held back, not refused by the line: no failure
    }
    // Failures of commands without a ledger id count in the channel status only. The ledger's
    // count is what RemoveGivenUp later compares with the attempts allowed.
    ++m_status.failed;
    if (id != 0) {
        m_ledger.RecordFailure(id);
    }
}

// Returns whether the frame may be written. Marking is all or nothing: if A is marked and B then
// fails, A's mark is taken back and every ledger command of the frame is held. A frame without
// ledger commands passes.
bool ChannelCommands::BeforeWrite(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    const std::vector<CQVRCommand*> commands =
        CommandsOfFrame(m_channel.m_arrCommand, data, length);
    std::vector<CommandLife*> markedNow;
    bool kept = true;
    for (const CQVRCommand* c : commands) {
        CommandLife* life = LifeOf(c);
        // A command already marked as sending is not marked again, and stays out of markedNow so
        // that a failure does not take back a mark this call did not make.
        if (!life || life->GetStage() == CommandLife::Stage::Sending) {
            continue;
        }
        if (!life->MarkSending(*c)) {
            kept = false;
            break;
        }
        markedNow.push_back(life);
    }
    if (kept) {
        return true;
    }
    // None of the frame goes out: every command of it waits for the ledger, as it is now.
    for (CommandLife* life : markedNow) {
        life->TakeBackSending();
    }
    for (const CQVRCommand* c : commands) {
        if (CommandLife* life = LifeOf(c)) {
            life->Hold(*c);
        }
    }
    return false;
}

void ChannelCommands::ReturnHeld() {
    std::optional<bool> writes;  // asked of the ledger once, and only when one is held
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        CQVRCommand* c = m_channel.m_arrCommand[i];
        CommandLife* life = LifeOf(c);
        if (!life || !life->IsHeld()) {
            continue;
        }
        if (!writes) {
            writes = m_ledger.Writable();
        }
        life->ReturnHeld(*c, *writes);
    }
}

// Each life is offered the next number, which is used up only if it reports a send: at m_sendSeq
// 5, the first command found sent gets 6 and the next one 7. NoteAnswer depends on this order.
void ChannelCommands::LearnAfterStep() {
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        CommandLife* life = LifeOf(c);
        if (life && life->LearnAfterStep(*c, m_sendSeq + 1) == CommandLife::Learned::Sent) {
            ++m_sendSeq;
            ++m_status.sent;
        }
    }
}

// m_lives still holds a share of each life here, which is why the outcome can be settled although
// the command object is gone.
void ChannelCommands::SettleLeftList(DateTime now) {
    for (auto it = m_lives.begin(); it != m_lives.end();) {
        if (!it->second->HasLeftList()) {
            ++it;
            continue;
        }
        it->second->SettleLeft(now);
        it = m_lives.erase(it);
    }
}

// The order matters. Commands are removed before due ones enter, so a new command is not judged in
// the pass that adds it. Busy flags are cleared after both removals that fill settledRtus, and the
// views are copied last so that they show the result.
void ChannelCommands::BetweenSteps(DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    std::set<int> settledRtus;
    MoveContactsBackAfterCallEnd();
    SettleLeftList(now);
    // Answers first: a command the last step sent has no place in the send order yet, so an
    // answer received before it went out in that same step cannot settle it.
    SettleAnswers(now, settledRtus);
    LearnAfterStep();
    ReturnHeld();
    RemoveUnanswered(now, settledRtus);
    RemoveGivenUp(now);
    EnterDueCommands(now);
    ClearBusyWhereNothingSent(settledRtus);
    CopyRtuStates();
}

void ChannelCommands::SettleAnswers(DateTime now, std::set<int>& settledRtus) {
    for (const int id : m_answers) {
        for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
            const CQVRCommand* c = m_channel.m_arrCommand[i];
            // An answer counts only while the command is still in the sent state; otherwise it is
            // dropped with the rest when m_answers is cleared.
            if (IdOf(c) != id || c->m_nState != kCommandStateSent) {
                continue;
            }
            settledRtus.insert(c->m_nRTUID);
            Remove(i, CommandOutcome::Answered, now);
            break;
        }
    }
    m_answers.clear();
    ForgetOwedUntil(now);
}

// Removes a command as soon as the timeout is reached: with 30 seconds it stays at 29 and goes at
// 30. This covers commands without a life too.
void ChannelCommands::RemoveUnanswered(DateTime now, std::set<int>& settledRtus) {
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (c->m_nState != kCommandStateSent) {
            continue;
        }
        if ((now - c->m_tmLastSend).GetTotalSeconds() < m_replyTimeoutSecs) {
            continue;
        }
        settledRtus.insert(c->m_nRTUID);
        // Removal shifts the next command into this index, so the step back keeps it from being
        // skipped.
        Remove(i--, CommandOutcome::Unanswered, now);
    }
}

void ChannelCommands::RemoveGivenUp(DateTime now) {
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (c->m_nState != kCommandStateFailed) {
            continue;
        }
        const LedgerEntry e = m_ledger.Get(IdOf(c));
        // With three attempts allowed, a command stays after its second recorded failure and goes
        // after its third.
        if (e.failures < e.attemptsAllowed) {
            continue;
        }
        ++m_status.givenUp;
        Remove(i--, CommandOutcome::GivenUp, now);
    }
}

// The caller must put the returned object on a channel's list, which then owns it. The life is
// queued and registered in m_lives here, so the host may destroy the command from then on without
// its outcome being lost.
CQVRCommand* ChannelCommands::MakeCommand(const CommandConfig& command,
                                          std::shared_ptr<CommandLife> life, DateTime now,
                                          int attemptsSoFar) {
    auto* c = new LedgerCommand(life);
    c->m_nKind = command.kind;
    c->m_bExclusive = command.exclusive ? 1 : 0;
    c->m_nRTUID = command.rtu;
    c->m_strProtocol = command.protocol;
    c->m_nParam = command.param;
    // Due now, and "last sent" now, so that a dial the relay cannot take at once is
    // offered again for a minute before it counts as failed.
    c->m_tmDue = now;
    c->m_tmLastSend = now;
    c->m_strPhoneNo = command.phone;
    c->m_strDesc = command.desc;
    c->m_Payload.Add(command.payload.data(), static_cast<int>(command.payload.size()));
    c->m_nState = 0;
    // Starts from earlier attempts, so the count reported with the outcome includes them.
    c->m_nSendCount = attemptsSoFar;
    life->Queue(now);
    m_lives[life->Id()] = std::move(life);
    return c;
}

// A command due exactly now enters. With 10:00, 10:05 and 10:10 scheduled, a pass at 10:05 enters
// the first two.
void ChannelCommands::EnterDueCommands(DateTime now) {
    std::size_t entered = 0;
    while (entered < m_scheduled.size() && m_scheduled[entered].dueAt <= now) {
        const Scheduled& s = m_scheduled[entered++];
        m_channel.m_arrCommand.Add(MakeCommand(s.config, s.life, now, s.attemptsSoFar));
    }
    // Erased in one go after the loop, because the loop holds references into the vector.
    m_scheduled.erase(m_scheduled.begin(), m_scheduled.begin() + static_cast<long>(entered));
}

// An RTU stays busy while any sent command for it remains on the list, whether or not the runner
// made it.
void ChannelCommands::ClearBusyWhereNothingSent(const std::set<int>& rtus) {
    for (int rtu : rtus) {
        bool stillSent = false;
        for (int i = 0; i < m_channel.m_arrCommand.GetSize() && !stillSent; ++i) {
            const CQVRCommand* c = m_channel.m_arrCommand[i];
            stillSent = c->m_nRTUID == rtu && c->m_nState == kCommandStateSent;
        }
        if (stillSent) {
            continue;
        }
        if (CRTUState* state = CRTUState::GetRTUState(rtu)) {
            state->m_bBusy = false;
        }
    }
}

// Call with m_csCommand held. Later commands move down one index, so a loop must step back or stop
// afterwards.
void ChannelCommands::Remove(int index, CommandOutcome outcome, DateTime now) {
    CQVRCommand* c = m_channel.m_arrCommand[index];
    m_channel.m_arrCommand.RemoveAt(index);
    // Settled first: the delete then only tells the life it left the list.
    if (CommandLife* life = LifeOf(c)) {
        life->Settle(outcome, now, c->m_nSendCount, OutcomeLine::Print);
        // The command still holds its share of the life, so the life lasts until the delete below.
        m_lives.erase(life->Id());
    }
    delete c;
}

// Empties list and schedule for a stop. Commands without a life are deleted with no outcome to
// record.
void ChannelCommands::Drain(DateTime now, bool keepForNextStart) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    SettleLeftList(now);
    while (m_channel.m_arrCommand.GetSize() > 0) {
        CQVRCommand* c = m_channel.m_arrCommand[0];
        m_channel.m_arrCommand.RemoveAt(0);
        if (CommandLife* life = LifeOf(c)) {
            // A frame taken to go out may have reached the line whatever the pass made of it.
            SettleAtStop(*life, MayBeOnTheLine(*c), c->m_nSendCount, now, keepForNextStart);
        }
        delete c;
    }
    for (const Scheduled& s : m_scheduled) {
        // A scheduled command was never put on this channel's list, so it cannot count as sent
        // here.
        SettleAtStop(*s.life, false, s.attemptsSoFar, now, keepForNextStart);
    }
    m_scheduled.clear();
    m_lives.clear();
}

void ChannelCommands::SettleAtStop(CommandLife& life, bool sent, int sendCount, DateTime now,
                                   bool keepForNextStart) {
    // Written to the line and not settled: interrupted, with or without a file to keep it in
    // (an operator reads "still pending" as never sent).
    if (sent) {
        life.Settle(CommandOutcome::Interrupted, now, sendCount);
    } else if (!keepForNextStart) {
        // Of the commands not sent, only those whose ledger source is not the configuration are
        // kept for the next start, and only if keepForNextStart is set.
        life.Settle(CommandOutcome::StillPending, now, sendCount);
    } else if (m_ledger.Get(life.Id()).source == kConfigurationSource) {
        life.Settle(CommandOutcome::StillPending, now, sendCount);
    } else {
        life.KeepForNextStart(now);
    }
}

// Gives each command to the channel that successor names for its RTU. One that may have been sent
// is not moved, since that could send it twice: it is settled as interrupted and the next channel
// is told to expect its reply. One without a successor is cancelled.
ChannelCommands::HandOverCount ChannelCommands::HandOver(const Successor& successor, DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    HandOverCount count;
    std::set<int> settledRtus;
    SettleLeftList(now);
    // Replies already matched are settled first, so that their commands end as answered and not as
    // interrupted.
    SettleAnswers(now, settledRtus);
    while (m_channel.m_arrCommand.GetSize() > 0) {
        CQVRCommand* c = m_channel.m_arrCommand[0];
        m_channel.m_arrCommand.RemoveAt(0);
        CommandLife* life = LifeOf(c);
        const int id = IdOf(c);
        // A frame taken to go out may have reached the line whatever the pass made of it.
        const bool sent = MayBeOnTheLine(*c);
        ChannelCommands* next = successor(c->m_nRTUID);
        if (sent) {
            SettleRemoved(life, CommandOutcome::Interrupted, c->m_nSendCount, now);
            settledRtus.insert(c->m_nRTUID);
            ++count.interrupted;
            if (next) {
                // OweReply reads only the RTU and the phone, so the other fields can stay at their
                // defaults.
                CommandConfig owed;
                owed.rtu = c->m_nRTUID;
                owed.phone = c->m_strPhoneNo;
                next->OweReply(id, owed, c->m_tmLastSend);
            }
            delete c;
            continue;
        }
        if (!next) {
            SettleRemoved(life, CommandOutcome::Cancelled, c->m_nSendCount, now);
            ++count.cancelled;
            delete c;
            continue;
        }
        // A frame held back for want of its mark gets back what the refused write took.
        if (life) {
            life->ReturnHeld(*c, true);
        }
        // Ownership passes to the next channel's list, so this branch must not delete the command.
        next->Adopt(c);
        ++count.moved;
    }
    for (const Scheduled& s : m_scheduled) {
        if (ChannelCommands* next = successor(s.config.rtu)) {
            // The next channel makes a new life for the same ledger id; the old one is dropped
            // without an outcome.
            next->Schedule(s.config, s.ledgerId, s.dueAt, s.attemptsSoFar);
            ++count.moved;
        } else {
            SettleRemoved(s.life.get(), CommandOutcome::Cancelled, s.attemptsSoFar, now);
            ++count.cancelled;
        }
    }
    m_scheduled.clear();
    m_lives.clear();
    // Nothing of theirs is on this line any more: the channel that serves them next must not
    // find them busy.
    ClearBusyWhereNothingSent(settledRtus);
    return count;
}

void ChannelCommands::SettleRemoved(CommandLife* life, CommandOutcome outcome, int sendCount,
                                    DateTime now) {
    // Settle reports whether this call set the outcome, which keeps a command settled earlier from
    // being announced again.
    if (!life || !life->Settle(outcome, now, sendCount)) {
        return;  // not the runner's, or it had its outcome already
    }
    const int id = life->Id();
    // One the ledger file has not taken yet is told when it is written.
    if (!m_ledger.OutcomeUnwritten(id)) {
        RunnerMessage(DescribeOutcome(m_ledger.Get(id)) +
                      (outcome == CommandOutcome::Cancelled
                           ? " (removed from the configuration)"
                           : " (its channel stopped for the new configuration)"));
    }
}

// HandOver calls this while holding the lock of the channel being emptied, so both channels' locks
// are held at once.
void ChannelCommands::Adopt(CQVRCommand* command) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    m_channel.m_arrCommand.Add(command);
    if (const auto* own = dynamic_cast<const LedgerCommand*>(command)) {
        // Shares the existing life instead of making a new one, so its stage and history carry
        // over and SettleLeftList here can find it.
        m_lives[own->LedgerId()] = own->SharedLife();
    }
}

// Returns a copy taken under the lock, earliest time first, as the schedule is kept sorted.
std::vector<DateTime> ChannelCommands::ScheduledTimes() const {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    std::vector<DateTime> out;
    for (const Scheduled& s : m_scheduled) {
        out.push_back(s.dueAt);
    }
    return out;
}

}  // namespace qvr::runner
