/*
 * Carries a channel's commands from their due time to an outcome in the ledger. Scheduled commands
 * enter the channel's own array when due, BeforeWrite marks them in the ledger before their frame
 * goes out, and NoteAnswer pairs replies with sent ones. BetweenSteps then reads the states the
 * channel left and settles what was answered, timed out or given up, in an order its steps depend
 * on. The channel's m_csCommand guards the array and the bookkeeping around it, while the RTU
 * views and the call end have mutexes of their own. At the end Drain settles or keeps what is
 * left, or HandOver passes it to other channels.
 */
#include "channels/ChannelCare.h"

#include <algorithm>
#include <mutex>

#include "channels/FrameOwner.h"
#include "host/Command.h"
#include "host/RtuRecords.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

ChannelCare::ChannelCare(CQVRAcqThread& channel, CommandLedger& ledger, ChannelStatus& status,
                         int replyTimeoutSecs)
    : m_channel(channel),
      m_ledger(ledger),
      m_status(status),
      m_replyTimeoutSecs(replyTimeoutSecs) {}

void ChannelCare::Schedule(const CommandConfig& command, int ledgerId, DateTime dueAt,
                           int attemptsSoFar) {
    m_scheduled.push_back({command, ledgerId, dueAt, attemptsSoFar});
    // EnterDueCommands stops at the first command not yet due, so the list must stay sorted. The
    // stable sort keeps commands with equal due times in the order they were scheduled.
    std::stable_sort(m_scheduled.begin(), m_scheduled.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.dueAt < b.dueAt; });
}

void ChannelCare::EnterNow(const CommandConfig& command, int ledgerId, DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    m_channel.m_arrCommand.Add(MakeCommand(command, ledgerId, now));
}

// Looks through the schedule first, then the channel's array. A scheduled command was not entered
// yet, so it can go without a look at its state; one in the array can go only while no frame of it
// may be on the line.
ChannelCare::CancelResult ChannelCare::Cancel(int ledgerId, DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    for (auto it = m_scheduled.begin(); it != m_scheduled.end(); ++it) {
        if (it->ledgerId != ledgerId) {
            continue;
        }
        m_scheduled.erase(it);
        m_ledger.Settle(ledgerId, CommandOutcome::Cancelled, now, 0, OutcomeLine::Print);
        return CancelResult::Cancelled;
    }
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (IdOf(c) != ledgerId) {
            continue;
        }
        // A frame taken to go out in the last pass may be on the line, however its write ended.
        if (c->m_nState == kCommandStateSent || m_marked.count(ledgerId) > 0) {
            return CancelResult::AlreadySent;
        }
        Remove(i, CommandOutcome::Cancelled, now);
        return CancelResult::Cancelled;
    }
    return CancelResult::NotHere;
}

void ChannelCare::ServeRtus(std::vector<int> rtuIds) {
    m_rtus = std::move(rtuIds);
    // Copied at once, so that RtuViews shows the new list before the next BetweenSteps.
    CopyRtuStates();
}

// Hands out a copy under the view mutex alone, so a reader neither waits for m_csCommand nor
// touches the live RTU states.
std::vector<ChannelCare::RtuView> ChannelCare::RtuViews() const {
    std::lock_guard<std::mutex> lock(m_viewMutex);
    return m_rtuViews;
}

// The views are built first and moved in under the mutex, which is thus held only briefly. An RTU
// without a state still gets a view, with its id and the default values.
void ChannelCare::CopyRtuStates() {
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

void ChannelCare::KnowTextAddress(int rtuId, const Text& phone) {
    m_textAddresses[rtuId] = phone;
}

// The reply is awaited from the time of sending, not from this call. With a time-out of 60
// seconds, a command sent at 10:00:00 is owed its reply until 10:01:00, when ForgetOwedUntil drops
// it. Sorting by that end lets NoteAnswer match the one that runs out first.
void ChannelCare::OweReply(int ledgerId, const CommandConfig& command, DateTime sentAt) {
    m_owed.push_back({ledgerId, command.rtu, command.phone, sentAt + TimeSpan(m_replyTimeoutSecs)});
    std::stable_sort(m_owed.begin(), m_owed.end(),
                     [](const Owed& a, const Owed& b) { return a.until < b.until; });
}

// In dial mode every frame carries the RTU's own two-byte address, the one its reply carries.
bool ChannelCare::AnswersTo(int rtu, const Text& phone) const {
    if (m_status.dialPort >= 0) {
        return true;
    }
    // An RTU whose text address is not known matches by its number alone; with a known address,
    // the command must have gone to that same phone number.
    const auto known = m_textAddresses.find(rtu);
    return known == m_textAddresses.end() || known->second == phone;
}

void ChannelCare::ForgetOwedUntil(DateTime now) {
    m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(),
                                [now](const Owed& o) { return !(now < o.until); }),
                 m_owed.end());
}

// Finds the command a reply belongs to: first one owed from before, then the oldest sent one still
// without an answer. A match in the array is only noted in m_answers; SettleAnswers removes the
// command between two steps. An owed one already has its outcome, so it is just forgotten and
// reported as late.
ChannelCare::AnswerMatch ChannelCare::NoteAnswer(int rtuId, DateTime now) {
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
    int oldest = 0;
    std::uint64_t oldestSeq = 0;
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (c->m_nRTUID != rtuId || c->m_nState != kCommandStateSent ||
            !AnswersTo(rtuId, c->m_strPhoneNo)) {
            continue;
        }
        const int id = IdOf(c);
        const auto seq = m_sentSeq.find(id);
        // A command without a place in the send order was sent in the step still running and
        // cannot be matched yet. One already in m_answers has its reply: if commands 7 and 9 have
        // places 3 and 5, the first reply goes to 7 and the second to 9.
        if (seq == m_sentSeq.end() ||
            std::find(m_answers.begin(), m_answers.end(), id) != m_answers.end()) {
            continue;
        }
        if (oldest == 0 || seq->second < oldestSeq) {
            oldest = id;
            oldestSeq = seq->second;
        }
    }
    if (oldest == 0) {
        ++m_status.unmatchedReplies;
        return {};
    }
    m_answers.push_back(oldest);
    return {oldest, false};
}

// Only the latest end is kept until the next BetweenSteps. The separate mutex lets a call end be
// noted without waiting for m_csCommand.
void ChannelCare::NoteCallEnded(DateTime at) {
    std::lock_guard<std::mutex> lock(m_callEndMutex);
    if (!m_callEndedAt || *m_callEndedAt < at) {
        m_callEndedAt = at;
    }
}

// Under m_csCommand, between two steps, like every other change the host makes to the RTU
// states of its channels. Only ever back: a contact already older stays.
void ChannelCare::MoveContactsBackAfterCallEnd() {
    std::optional<DateTime> endedAt;
    {
        std::lock_guard<std::mutex> lock(m_callEndMutex);
        // The swap leaves m_callEndedAt empty, so each noted end is applied once, and one noted
        // after this waits for the next pass.
        endedAt.swap(m_callEndedAt);
    }
    if (!endedAt) {
        return;
    }
    const DateTime latest = *endedAt - TimeSpan(kContactBeforeCallEndSecs);
    for (const int rtu : m_rtus) {
        CRTUState* state = CRTUState::GetRTUState(rtu);
        if (state && latest < state->m_tmLastContact) {
            state->m_tmLastContact = latest;
        }
    }
}

int ChannelCare::IdOf(const CQVRCommand* command) const {
    // 0 stands for a command that is not a LedgerCommand; the callers that check for it leave the
    // ledger alone.
    const auto* own = dynamic_cast<const LedgerCommand*>(command);
    return own ? own->LedgerId() : 0;
}

void ChannelCare::SwitchCommand(CQVRAcqThread& /*channel*/, CQVRCommand* command) {
    const int id = IdOf(command);
    if (id != 0 && m_held.count(id) > 0) {
        return;  // its frame was held back, not refused by the line: no failure
    }
    ++m_status.failed;
    // RemoveGivenUp later compares the failures recorded here with the attempts allowed.
    if (id != 0) {
        m_ledger.RecordFailure(id);
    }
}

// Marks every ledger command of the frame as being sent before the write, and returns false if the
// ledger refuses one. A frame can carry several commands, so it is all or nothing: the marks made
// in this call are taken back and the commands are held.
bool ChannelCare::BeforeWrite(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    const std::vector<CQVRCommand*> commands =
        CommandsOfFrame(m_channel.m_arrCommand, data, length);
    std::vector<int> markedNow;
    bool kept = true;
    for (const CQVRCommand* c : commands) {
        const int id = IdOf(c);
        // A command marked earlier in the same pass keeps that mark and its first count.
        if (id == 0 || m_marked.count(id)) {
            continue;
        }
        if (!m_ledger.MarkSending(id, c->m_nSendCount + 1)) {
            kept = false;
            break;
        }
        // The count before the write is kept, while the ledger gets the attempt about to be made.
        // With one earlier attempt, the ledger is told 2 and 1 is kept here; if the count is still
        // 1 after the step, UnmarkNotSent takes the mark back.
        m_marked[id] = c->m_nSendCount;
        m_held.erase(id);
        markedNow.push_back(id);
    }
    if (kept) {
        return true;
    }
    // None of the frame goes out: every command of it waits for the ledger, as it is now.
    for (const int id : markedNow) {
        m_marked.erase(id);
        m_ledger.MarkNotSent(id);
    }
    for (const CQVRCommand* c : commands) {
        if (const int id = IdOf(c)) {
            // emplace leaves an existing entry alone, so a command refused again before its return
            // keeps the values from its first refusal.
            m_held.emplace(id, Held{c->m_nSendCount, c->m_tmDue, c->m_tmLastSend});
        }
    }
    return false;
}

// Undoes what the refused write did to the held commands. The send count and last send time are
// put back on every pass, but the state and due time only once the ledger can be written; until
// then the commands stay held and SwitchCommand counts no failure for them.
void ChannelCare::ReturnHeld() {
    if (m_held.empty()) {
        return;
    }
    const bool writes = m_ledger.Writable();
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        CQVRCommand* c = m_channel.m_arrCommand[i];
        const auto held = m_held.find(IdOf(c));
        if (held == m_held.end()) {
            continue;
        }
        c->m_nSendCount = held->second.sendCount;
        c->m_tmLastSend = held->second.lastSend;
        if (writes) {
            c->m_nState = 0;
            c->m_tmDue = held->second.due;
        }
    }
    if (writes) {
        m_held.clear();
    }
}

// Must run before ReturnHeld, which rewrites the send counts compared here.
void ChannelCare::UnmarkNotSent() {
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        const auto marked = m_marked.find(IdOf(c));
        if (marked != m_marked.end() && c->m_nSendCount == marked->second) {
            m_ledger.MarkNotSent(marked->first);
        }
    }
    // A sent one is the ledger's as sent; a failed one was counted as failed.
    m_marked.clear();
}

// Holds the lock for the whole pass; the steps called here take it for granted. Answers are
// settled before time-outs, so a reply already noted wins over a time-out reached in the same
// pass. Busy flags are cleared after all removals, and the views are copied last so that they show
// the result.
void ChannelCare::BetweenSteps(DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    std::set<int> settledRtus;
    MoveContactsBackAfterCallEnd();
    // Answers first: a command the last step sent has no place in the send order yet, so an
    // answer received before it went out in that same step cannot settle it.
    SettleAnswers(now, settledRtus);
    NoteNewlySent();
    UnmarkNotSent();
    ReturnHeld();
    RemoveUnanswered(now, settledRtus);
    RemoveGivenUp(now);
    EnterDueCommands(now);
    ClearBusyWhereNothingSent(settledRtus);
    CopyRtuStates();
}

void ChannelCare::SettleAnswers(DateTime now, std::set<int>& settledRtus) {
    for (const int id : m_answers) {
        for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
            const CQVRCommand* c = m_channel.m_arrCommand[i];
            if (IdOf(c) != id || c->m_nState != kCommandStateSent) {
                continue;
            }
            // The RTU is noted first, because Remove deletes the command c points to.
            settledRtus.insert(c->m_nRTUID);
            Remove(i, CommandOutcome::Answered, now);
            break;
        }
    }
    // An answer whose command is gone or no longer in the sent state is dropped here too.
    m_answers.clear();
    ForgetOwedUntil(now);
}

void ChannelCare::NoteNewlySent() {
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (c->m_nState != kCommandStateSent) {
            continue;
        }
        const int id = IdOf(c);
        // emplace fails for a command that already has its place, so each is counted and reported
        // as sent once, however many passes it waits. With m_sendSeq at 4, two newly sent commands
        // get 5 and 6 in array order.
        if (m_sentSeq.emplace(id, m_sendSeq + 1).second) {
            ++m_sendSeq;
            ++m_status.sent;
            m_ledger.MarkSent(id, c->m_tmLastSend, c->m_nSendCount);
        }
    }
}

void ChannelCare::RemoveUnanswered(DateTime now, std::set<int>& settledRtus) {
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (c->m_nState != kCommandStateSent) {
            continue;
        }
        // At exactly the time-out the command is removed: with 60 seconds it stays at 59 and goes
        // at 60.
        if ((now - c->m_tmLastSend).GetTotalSeconds() < m_replyTimeoutSecs) {
            continue;
        }
        settledRtus.insert(c->m_nRTUID);
        // Removal shifts the later commands down, so the index steps back: after removing index 2,
        // the loop looks at 2 again.
        Remove(i--, CommandOutcome::Unanswered, now);
    }
}

void ChannelCare::RemoveGivenUp(DateTime now) {
    for (int i = 0; i < m_channel.m_arrCommand.GetSize(); ++i) {
        const CQVRCommand* c = m_channel.m_arrCommand[i];
        if (c->m_nState != kCommandStateFailed) {
            continue;
        }
        const LedgerEntry e = m_ledger.Get(IdOf(c));
        // With three attempts allowed, a command with two failures stays in the array and one with
        // three is removed.
        if (e.failures < e.attemptsAllowed) {
            continue;
        }
        ++m_status.givenUp;
        Remove(i--, CommandOutcome::GivenUp, now);
    }
}

// The caller puts the new object into a channel's array, which holds it until Remove, Drain or
// HandOver takes it out. attemptsSoFar carries earlier sends on: with 2 of them, BeforeWrite marks
// the next attempt as 3.
CQVRCommand* ChannelCare::MakeCommand(const CommandConfig& command, int ledgerId, DateTime now,
                                      int attemptsSoFar) {
    auto* c = new LedgerCommand(m_ledger, ledgerId);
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
    c->m_nSendCount = attemptsSoFar;
    m_ledger.MarkQueued(ledgerId, now);
    return c;
}

void ChannelCare::EnterDueCommands(DateTime now) {
    std::size_t entered = 0;
    while (entered < m_scheduled.size() && m_scheduled[entered].dueAt <= now) {
        const Scheduled& s = m_scheduled[entered++];
        m_channel.m_arrCommand.Add(MakeCommand(s.config, s.ledgerId, now, s.attemptsSoFar));
    }
    // Erased only after the loop, since s refers into the list while the commands are made.
    m_scheduled.erase(m_scheduled.begin(), m_scheduled.begin() + static_cast<long>(entered));
}

// An RTU can have several commands in the array. Its busy flag is cleared only when none of them
// is in the sent state, or it would look free while a reply is still awaited.
void ChannelCare::ClearBusyWhereNothingSent(const std::set<int>& rtus) {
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

// Takes one command out of the array and the bookkeeping, settles it and deletes it. The caller
// holds m_csCommand and must not use its pointer to the command afterwards; the deletion comes
// last because Settle still needs the send count.
void ChannelCare::Remove(int index, CommandOutcome outcome, DateTime now) {
    CQVRCommand* c = m_channel.m_arrCommand[index];
    const int id = IdOf(c);
    m_channel.m_arrCommand.RemoveAt(index);
    m_sentSeq.erase(id);
    m_held.erase(id);
    m_ledger.Settle(id, outcome, now, c->m_nSendCount, OutcomeLine::Print);
    delete c;
}

// Empties the array and the schedule when the channel stops, giving each command to SettleAtStop.
// Scheduled ones count as not sent here, whatever attempts they bring along.
void ChannelCare::Drain(DateTime now, bool keepForNextStart) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    while (m_channel.m_arrCommand.GetSize() > 0) {
        CQVRCommand* c = m_channel.m_arrCommand[0];
        m_channel.m_arrCommand.RemoveAt(0);
        const int id = IdOf(c);
        // A frame taken to go out may have reached the line whatever the pass made of it.
        const bool sent = c->m_nState == kCommandStateSent || m_marked.count(id) > 0;
        SettleAtStop(id, sent, c->m_nSendCount, now, keepForNextStart);
        delete c;
    }
    for (const Scheduled& s : m_scheduled) {
        SettleAtStop(s.ledgerId, false, s.attemptsSoFar, now, keepForNextStart);
    }
    m_scheduled.clear();
    m_marked.clear();
    m_held.clear();
}

// Only an unsent command that did not come from the configuration is kept, and only if
// keepForNextStart is set. The other unsent ones end as still pending.
void ChannelCare::SettleAtStop(int id, bool sent, int sendCount, DateTime now,
                               bool keepForNextStart) {
    // Written to the line and not settled: interrupted, with or without a file to keep it in
    // (an operator reads "still pending" as never sent).
    if (sent) {
        m_ledger.Settle(id, CommandOutcome::Interrupted, now, sendCount);
    } else if (!keepForNextStart) {
        m_ledger.Settle(id, CommandOutcome::StillPending, now, sendCount);
    } else if (m_ledger.Get(id).source == kConfigurationSource) {
        m_ledger.Settle(id, CommandOutcome::StillPending, now, sendCount);
    } else {
        m_ledger.KeepForNextStart(id, now);
    }
}

// Empties this care into those that serve its RTUs next; successor gives null for an RTU no longer
// served. It must not give this care itself: Adopt would put an unsent command back into the array
// being emptied, and the loop would not end.
ChannelCare::HandOverCount ChannelCare::HandOver(const Successor& successor, DateTime now) {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    HandOverCount count;
    std::set<int> settledRtus;
    // Replies already matched count as answers; without this their commands would end as
    // interrupted below.
    SettleAnswers(now, settledRtus);
    while (m_channel.m_arrCommand.GetSize() > 0) {
        CQVRCommand* c = m_channel.m_arrCommand[0];
        m_channel.m_arrCommand.RemoveAt(0);
        const int id = IdOf(c);
        // A frame taken to go out may have reached the line whatever the pass made of it.
        const bool sent = c->m_nState == kCommandStateSent || m_marked.count(id) > 0;
        ChannelCare* next = successor(c->m_nRTUID);
        if (sent) {
            SettleRemoved(id, CommandOutcome::Interrupted, c->m_nSendCount, now);
            settledRtus.insert(c->m_nRTUID);
            ++count.interrupted;
            // The reply may still arrive through the next channel. OweReply needs only the RTU and
            // the phone number, and counting from the last send keeps the original time limit.
            if (next) {
                CommandConfig owed;
                owed.rtu = c->m_nRTUID;
                owed.phone = c->m_strPhoneNo;
                next->OweReply(id, owed, c->m_tmLastSend);
            }
            delete c;
            continue;
        }
        if (!next) {
            SettleRemoved(id, CommandOutcome::Cancelled, c->m_nSendCount, now);
            ++count.cancelled;
            delete c;
            continue;
        }
        // A frame held back for want of its mark gets back what the refused write took.
        const auto held = m_held.find(id);
        if (held != m_held.end()) {
            c->m_nSendCount = held->second.sendCount;
            c->m_tmLastSend = held->second.lastSend;
            c->m_tmDue = held->second.due;
            c->m_nState = 0;
        }
        // The object itself moves on with its payload and send count, and now belongs to the next
        // channel's array, so it is not deleted here.
        next->Adopt(c);
        ++count.moved;
    }
    for (const Scheduled& s : m_scheduled) {
        if (ChannelCare* next = successor(s.config.rtu)) {
            // The due time and the attempts so far go along, so the move neither delays the
            // command nor gives it fresh attempts.
            next->Schedule(s.config, s.ledgerId, s.dueAt, s.attemptsSoFar);
            ++count.moved;
        } else {
            SettleRemoved(s.ledgerId, CommandOutcome::Cancelled, s.attemptsSoFar, now);
            ++count.cancelled;
        }
    }
    m_scheduled.clear();
    m_marked.clear();
    m_held.clear();
    m_sentSeq.clear();
    // Nothing of theirs is on this line any more: the channel that serves them next must not
    // find them busy.
    ClearBusyWhereNothingSent(settledRtus);
    return count;
}

// Settles without asking for the ledger's own line and writes one here that adds why the command
// ended.
void ChannelCare::SettleRemoved(int id, CommandOutcome outcome, int sendCount, DateTime now) {
    if (!m_ledger.Settle(id, outcome, now, sendCount)) {
        return;  // it had its outcome already
    }
    // One the ledger file has not taken yet is told when it is written.
    if (!m_ledger.OutcomeUnwritten(id)) {
        RunnerMessage(DescribeOutcome(m_ledger.Get(id)) +
                      (outcome == CommandOutcome::Cancelled
                           ? " (removed from the configuration)"
                           : " (its channel stopped for the new configuration)"));
    }
}

void ChannelCare::Adopt(CQVRCommand* command) {
    // Called from HandOver with the old channel's lock held, so the locks are taken in the order
    // old channel, then new.
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    m_channel.m_arrCommand.Add(command);
}

// The times come out earliest first, in the schedule's own order, with one entry for each command
// even when times are equal.
std::vector<DateTime> ChannelCare::ScheduledTimes() const {
    std::lock_guard<CriticalSection> lock(m_channel.m_csCommand);
    std::vector<DateTime> out;
    for (const Scheduled& s : m_scheduled) {
        out.push_back(s.dueAt);
    }
    return out;
}

}  // namespace qvr::runner
