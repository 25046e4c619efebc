/*
 * Follows each command from its opening to one final outcome, in a map guarded by m_mutex and,
 * when a store is set, in that store too. Open hands out the id that the later calls use, the Mark
 * methods record progress, and Settle fixes the outcome once. An outcome is printed and published
 * only after the store has taken it; until then it waits in m_untold, and later writes or
 * RetryWrites release it. Messages and events go out after the mutex is released.
 */
#include "CommandLedger.h"

#include "LogWriter.h"
#include "RunnerConfig.h"
#include "RunnerEvent.h"

namespace qvr::runner {

const char* OutcomeName(CommandOutcome outcome) {
    switch (outcome) {
        case CommandOutcome::Open:
            return "open";
        case CommandOutcome::Answered:
            return "answered";
        case CommandOutcome::Unanswered:
            return "unanswered";
        case CommandOutcome::GivenUp:
            return "given up";
        case CommandOutcome::RemovedEmpty:
            return "removed empty";
        case CommandOutcome::StillPending:
            return "still pending";
        case CommandOutcome::Cancelled:
            return "cancelled";
        case CommandOutcome::Interrupted:
            return "interrupted";
    }
    return "?";
}

// Compares against OutcomeName, so both directions share one spelling. A name that matches nothing
// gives Open, the same answer as "open" itself.
CommandOutcome OutcomeNamed(const std::string& name) {
    for (CommandOutcome o :
         {CommandOutcome::Answered, CommandOutcome::Unanswered, CommandOutcome::GivenUp,
          CommandOutcome::RemovedEmpty, CommandOutcome::StillPending, CommandOutcome::Cancelled,
          CommandOutcome::Interrupted}) {
        if (name == OutcomeName(o)) {
            return o;
        }
    }
    return CommandOutcome::Open;
}

const char* StateName(CommandState state) {
    switch (state) {
        case CommandState::Waiting:
            return "waiting";
        case CommandState::Pending:
            return "pending";
        case CommandState::Sent:
            return "sent";
        case CommandState::Settled:
            return "settled";
    }
    return "?";
}

void CommandLedger::SetTransitions(ILedgerTransitions* store) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store = store;
}

// Only ever raises the next id, so ids already passed are not handed out again: with the next id
// at 8, a firstId of 5 changes nothing.
void CommandLedger::SetFirstId(int firstId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (firstId > m_nextId) {
        m_nextId = firstId;
    }
}

// Puts back an entry without writing it to the store, replacing one with the same id. The next id
// moves past it: restoring 41 while the next id is 7 makes it 42.
void CommandLedger::Restore(const LedgerEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[entry.id] = entry;
    if (entry.id >= m_nextId) {
        m_nextId = entry.id + 1;
    }
}

int CommandLedger::Open(const CommandConfig& command, const std::string& channel,
                        const std::string& source, std::string* error, const std::string& ref) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry e;
    e.id = m_nextId;
    e.rtu = command.rtu;
    e.channel = channel;
    e.source = source;
    e.ref = ref;
    e.attemptsAllowed = command.attempts;
    std::string why;
    // The store is asked before the map and the counter change, so a refusal leaves no entry
    // behind and the next Open tries the same id. The caller sees 0.
    if (m_store && !m_store->Opened(e, command, why)) {
        if (error) {
            *error = why;
        }
        return 0;
    }
    m_entries[e.id] = e;
    ++m_nextId;
    if (!ref.empty()) {
        const DateTime now = DateTime::Now();
        // References are queued in the order they were opened, so the sweep stops at the first one
        // still inside the window.
        while (!m_refOrder.empty() &&
               (now - m_refOrder.front().first).GetTotalSeconds() >= kRefWindowSecs) {
            const auto it = m_refs.find(m_refOrder.front().second);
            // A reference opened again has a newer time in m_refs than its older queue item.
            // Comparing the times keeps that newer record when the old item expires.
            if (it != m_refs.end() && it->second.at == m_refOrder.front().first) {
                m_refs.erase(it);
            }
            m_refOrder.pop_front();
        }
        m_refs[ref] = RefTaken{e.id, now};
        m_refOrder.emplace_back(now, ref);
    }
    return e.id;
}

// Gives the id a reference was opened under within the window, or 0. What memory knows is final,
// even when expired; the store is asked only about references memory lacks. One exactly
// kRefWindowSecs old no longer counts, which agrees with the sweep in Open.
int CommandLedger::FindRecentRef(const std::string& ref, DateTime now) const {
    if (ref.empty()) {
        return 0;
    }
    const DateTime since = now - TimeSpan(kRefWindowSecs);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_refs.find(ref);
    if (it != m_refs.end()) {
        return it->second.at > since ? it->second.id : 0;
    }
    return m_store ? m_store->LookupRef(ref, since) : 0;
}

// Takes no lock itself: the caller must hold m_mutex and must not use the pointer after releasing
// it.
LedgerEntry* CommandLedger::Find(int id) {
    const auto it = m_entries.find(id);
    return it == m_entries.end() ? nullptr : &it->second;
}

const LedgerEntry* CommandLedger::Find(int id) const {
    return const_cast<CommandLedger*>(this)->Find(id);
}

void CommandLedger::MarkQueued(int id, DateTime at) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry* e = Find(id);
    if (!e || e->outcome != CommandOutcome::Open) {
        return;
    }
    // DescribeOutcome later counts the seconds to an answer from queuedAt, and reads it only when
    // queued is set.
    e->queued = true;
    e->queuedAt = at;
    e->state = CommandState::Pending;
    if (m_store) {
        m_store->Queued(id, at);
    }
}

// False only when the store did not record the coming attempt. Without a store, or for an unknown
// or settled command, it is true. The entry in memory stays as it was until MarkSent.
bool CommandLedger::MarkSending(int id, int attempts) {
    bool kept = true;
    std::vector<Untold> told;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const LedgerEntry* e = Find(id);
        if (e && e->outcome == CommandOutcome::Open && m_store) {
            kept = m_store->Sending(id, attempts);
            // Its write may have taken in outcomes that waited.
            told = TakeKeptLocked();
        }
    }
    Tell(told);
    return kept;
}

// Only the store is told, because MarkSending changed nothing in memory that would have to be
// taken back.
void CommandLedger::MarkNotSent(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const LedgerEntry* e = Find(id);
    if (e && e->outcome == CommandOutcome::Open && m_store) {
        m_store->NotSent(id);
    }
}

void CommandLedger::MarkSent(int id, DateTime at, int attempts) {
    std::vector<Untold> told;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        LedgerEntry* e = Find(id);
        if (!e || e->outcome != CommandOutcome::Open) {
            return;
        }
        e->state = CommandState::Sent;
        e->everSent = true;
        e->sentAt = at;
        // attempts is the total so far and replaces the count; it is not added to it.
        e->sendCount = attempts;
        if (m_store) {
            m_store->Sent(id, at, attempts);
            told = TakeKeptLocked();
        }
    }
    Tell(told);
}

// Returns the new total of failures, or 0 for an unknown id. Unlike the Mark methods it does not
// look at the outcome.
int CommandLedger::RecordFailure(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry* e = Find(id);
    if (!e) {
        return 0;
    }
    ++e->failures;
    if (m_store) {
        m_store->Failed(id, e->failures);
    }
    return e->failures;
}

// The first outcome wins: true goes only to the call that settled the command, even if its write
// has to wait, and later calls change nothing.
bool CommandLedger::Settle(int id, CommandOutcome outcome, DateTime at, int sendCount,
                           OutcomeLine line) {
    std::vector<Untold> told;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        LedgerEntry* e = Find(id);
        if (!e || e->outcome != CommandOutcome::Open || outcome == CommandOutcome::Open) {
            return false;
        }
        e->outcome = outcome;
        e->state = CommandState::Settled;
        e->settledAt = at;
        e->sendCount = sendCount;
        const bool kept = !m_store || m_store->Settled(*e);
        // Written late ones first: they were settled before this one.
        told = TakeKeptLocked();
        if (kept) {
            told.push_back({*e, line});
        } else {
            // A copy of the entry as settled, together with the caller's choice of line, so that
            // the late report reads as it would have now.
            m_untold[id] = Untold{*e, line};
        }
    }
    Tell(told);
    return true;
}

void CommandLedger::RetryWrites() {
    std::vector<Untold> told;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_store) {
            return;
        }
        m_store->RetryWrites();
        told = TakeKeptLocked();
    }
    Tell(told);
}

bool CommandLedger::Writable() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_store || m_store->Writable();
}

bool CommandLedger::OutcomeUnwritten(int id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_untold.count(id) > 0;
}

// The caller holds m_mutex. Each outcome leaves m_untold as it is taken, so it is told once; a
// written id with nothing waiting is skipped.
std::vector<CommandLedger::Untold> CommandLedger::TakeKeptLocked() {
    std::vector<Untold> kept;
    if (!m_store) {
        return kept;
    }
    for (const int id : m_store->TakeWrittenSettlements()) {
        const auto it = m_untold.find(id);
        if (it != m_untold.end()) {
            kept.push_back(it->second);
            m_untold.erase(it);
        }
    }
    return kept;
}

// Call without m_mutex, which is not recursive: a receiver that asked the ledger something from
// within Publish would otherwise block. OutcomeLine governs the printed line only; the event is
// published either way.
void CommandLedger::Tell(const std::vector<Untold>& told) {
    for (const Untold& u : told) {
        if (u.line == OutcomeLine::Print) {
            RunnerMessage(DescribeOutcome(u.entry));
        }
        if (m_bus) {
            m_bus->Publish(MakeOutcomeEvent(u.entry));
        }
    }
}

// Ends the command for this run in memory only, with no store write and no event. As the outcome
// is no longer Open, a later Settle, such as the one from OnDestroyed, cannot overwrite it.
void CommandLedger::KeepForNextStart(int id, DateTime at) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry* e = Find(id);
    if (!e || e->outcome != CommandOutcome::Open) {
        return;
    }
    e->outcome = CommandOutcome::StillPending;
    e->settledAt = at;
    e->keptForNextStart = true;
}

void CommandLedger::OnDestroyed(int id, int sendCount) {
    Settle(id, CommandOutcome::RemovedEmpty, DateTime::Now(), sendCount);
}

void CommandLedger::MarkDelivered(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_store) {
        m_store->Delivered(id);
    }
}

std::vector<LedgerEntry> CommandLedger::UndeliveredOutcomes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_store ? m_store->Undelivered() : std::vector<LedgerEntry>{};
}

// Memory first, then the store for commands not held here; a default entry when neither knows the
// id.
LedgerEntry CommandLedger::Get(int id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const LedgerEntry* e = Find(id)) {
        return *e;
    }
    LedgerEntry stored;
    if (m_store && m_store->Lookup(id, stored)) {
        return stored;
    }
    return {};
}

std::vector<LedgerEntry> CommandLedger::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LedgerEntry> all;
    for (const auto& [id, e] : m_entries) {
        all.push_back(e);
    }
    return all;
}

std::vector<LedgerEntry> CommandLedger::OpenEntries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LedgerEntry> open;
    for (const auto& [id, e] : m_entries) {
        if (e.outcome == CommandOutcome::Open) {
            open.push_back(e);
        }
    }
    return open;
}

// Catches commands deleted without an outcome; for one already settled the call has no effect. The
// ledger must outlive its commands.
LedgerCommand::~LedgerCommand() {
    m_ledger.OnDestroyed(m_id, m_nSendCount);
}

std::string DescribeOutcome(const LedgerEntry& e) {
    std::string s = "command " + std::to_string(e.id) + " (RTU " + std::to_string(e.rtu) +
                    ", channel " + e.channel + "): " + OutcomeName(e.outcome);
    if (e.keptForNextStart) {
        s += " (kept in the ledger file for the next start)";
    } else if (e.outcome == CommandOutcome::StillPending && !e.queued) {
        s += " (its time had not come)";
    }
    s += ", " + std::to_string(e.sendCount) + " attempt(s), " + std::to_string(e.failures) +
         " failed";
    // Needs queuedAt, hence the test of queued: due at 12:00:00 and settled at 12:00:07 reads
    // "answered 7 s after it was due".
    if (e.outcome == CommandOutcome::Answered && e.queued) {
        s += ", answered " + std::to_string((e.settledAt - e.queuedAt).GetTotalSeconds()) +
             " s after it was due";
    }
    return s;
}

}  // namespace qvr::runner
