/*
 * Keeps the commands in memory from Open to Settle and passes each change to an optional store. An
 * open command lives in m_open; settling moves it to m_settled, which is trimmed to the newest
 * m_kept. Its outcome is told to the bus and the log only once the store has it, and waits in
 * m_untold until then. m_mutex guards these maps, and methods ending in Locked expect it held.
 * Open, MarkSending, Settle and Lookup let it go while they call the store, so each decides under
 * the lock what may happen meanwhile.
 */
#include "ledger/CommandLedger.h"
#include "ledger/OutcomeEvent.h"

#include <algorithm>
#include <utility>

#include "config/CommandConfig.h"
#include "events/RunnerEvent.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

// OutcomeNamed compares against these words, so a changed word also changes which names it
// recognises.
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

// The inverse of OutcomeName. An unknown name gives Open, the same as "open" itself, so a caller
// cannot tell the two apart.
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

// Only ever raises the next id, so a low value cannot make an id be given twice.
void CommandLedger::SetFirstId(int firstId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (firstId > m_nextId) {
        m_nextId = firstId;
    }
}

// A smaller limit takes effect at once on both the settled commands and the refs, and 0 is treated
// as 1.
void CommandLedger::SetKeptInMemory(std::size_t kept) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_kept = std::max<std::size_t>(kept, 1);
    TrimSettledLocked();
    TrimRefsLocked(DateTime::Now());
}

// An open entry replaces one with the same id, whereas a settled one given twice is kept and
// counted only the first time. Nothing is written to the store or told.
void CommandLedger::Restore(const LedgerEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (entry.outcome == CommandOutcome::Open) {
        m_open[entry.id] = entry;
    } else if (m_settled.emplace(entry.id, entry).second) {
        ++m_outcomeCounts[entry.outcome];
        m_settledOrder.push_back(entry.id);
        TrimSettledLocked();
    }
    // New ids continue after the highest restored: restoring 3, 9 and 5 in that order leaves
    // m_nextId at 10, if it was lower before.
    if (entry.id >= m_nextId) {
        m_nextId = entry.id + 1;
    }
}

// Returns the new id, or 0 when the store refuses the command, with the reason in error if one was
// given. The command enters m_open only after the store has accepted it, so a refused one leaves
// no entry behind.
int CommandLedger::Open(const CommandConfig& command, const std::string& channel,
                        const std::string& source, std::string* error, const std::string& ref) {
    LedgerEntry e;
    e.rtu = command.rtu;
    e.channel = channel;
    e.source = source;
    e.ref = ref;
    e.attemptsAllowed = command.attempts;
    ILedgerTransitions* store = nullptr;
    {
        // The id is taken at once; the store is written without the lock, so that the
        // submissions that arrive meanwhile can be committed together. Nobody knows the id
        // before it is returned, so nothing else can ask for it in between.
        std::lock_guard<std::mutex> lock(m_mutex);
        e.id = m_nextId++;
        // 0 means that this run has given no id yet; Lookup uses the first one to tell this run's
        // ids from older ones.
        if (m_firstOfRun == 0) {
            m_firstOfRun = e.id;
        }
        store = m_store;
    }
    std::string why;
    if (store && !store->Opened(e, command, why)) {
        if (error) {
            *error = why;
        }
        // If 7 is refused while m_nextId is 8, it goes back to 7. If m_nextId is already 9, then 8
        // belongs to another command and 7 stays a gap.
        std::lock_guard<std::mutex> lock(m_mutex);
        // A refused command uses no id, unless another was taken after it meanwhile.
        if (m_nextId == e.id + 1) {
            m_nextId = e.id;
            if (m_firstOfRun == e.id) {
                m_firstOfRun = 0;
            }
        }
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open[e.id] = e;
    const DateTime now = DateTime::Now();
    // The time is read under the lock, so m_refOrder grows in time order. A command without a ref
    // still trims, so old refs go even when no new ones come.
    if (!ref.empty()) {
        NoteRefLocked(ref, e.id, now);
    } else {
        TrimRefsLocked(now);
    }
    return e.id;
}

// m_refs holds the latest command for a ref, m_refOrder one note for each time a ref was taken.
// The id in both lets the trimming tell an outdated note from the current one.
void CommandLedger::NoteRefLocked(const std::string& ref, int id, DateTime now) {
    m_refs[ref] = RefTaken{id, now};
    m_refOrder.push_back(RefNoted{now, id, ref});
    TrimRefsLocked(now);
}

// Drops notes from the oldest end while there are more than m_kept of them or the oldest has
// reached the window's age. Stopping at the first young one is enough, as they lie in time order.
void CommandLedger::TrimRefsLocked(DateTime now) {
    while (!m_refOrder.empty() &&
           (m_refOrder.size() > m_kept ||
            (now - m_refOrder.front().at).GetTotalSeconds() >= kRefWindowSecs)) {
        const RefNoted& oldest = m_refOrder.front();
        const auto it = m_refs.find(oldest.ref);
        // The same ref taken again later stays: that entry is its newer command's.
        if (it != m_refs.end() && it->second.id == oldest.id) {
            m_refs.erase(it);
        }
        m_refOrder.pop_front();
    }
}

// Returns the id of the command that took ref within the window, or 0. Memory answers first, and a
// hit there is final even when it is too old; only a ref that memory lacks is asked of the store,
// since the limit on notes may have pushed it out early.
int CommandLedger::FindRecentRef(const std::string& ref, DateTime now) const {
    if (ref.empty()) {
        return 0;
    }
    const DateTime since = now - TimeSpan(kRefWindowSecs);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_refs.find(ref);
    if (it != m_refs.end()) {
        // An age of exactly kRefWindowSecs is too old, matching the limit in TrimRefsLocked.
        return it->second.at > since ? it->second.id : 0;
    }
    return m_store ? m_store->LookupRef(ref, since) : 0;
}

// The caller must hold m_mutex and be done with the pointer before letting go, since another
// thread may then move or drop the entry.
LedgerEntry* CommandLedger::Find(int id) {
    if (const auto open = m_open.find(id); open != m_open.end()) {
        return &open->second;
    }
    const auto settled = m_settled.find(id);
    return settled == m_settled.end() ? nullptr : &settled->second;
}

const LedgerEntry* CommandLedger::Find(int id) const {
    return const_cast<CommandLedger*>(this)->Find(id);
}

// Moves the map node itself, so the entry and its strings are not copied. The outcome must be set
// before the call, because it is counted here. An entry already settled under this id is
// overwritten.
void CommandLedger::KeepSettledLocked(std::map<int, LedgerEntry>::iterator open,
                                      SettledNode* leaving) {
    // Taken before extract, which removes the element from m_open.
    const int id = open->first;
    ++m_outcomeCounts[open->second.outcome];
    auto kept = m_settled.insert(m_open.extract(open));
    if (!kept.inserted) {
        kept.position->second = std::move(kept.node.mapped());
    }
    m_settledOrder.push_back(id);
    TrimSettledLocked(leaving);
}

// The first node dropped goes to leaving, if given, so that the caller can free it after the lock;
// further ones are freed here. Settling adds one entry at a time, so usually no more than one
// leaves.
void CommandLedger::TrimSettledLocked(SettledNode* leaving) {
    while (m_settledOrder.size() > m_kept) {
        SettledNode node = m_settled.extract(m_settledOrder.front());
        m_settledOrder.pop_front();
        if (leaving && !*leaving) {
            *leaving = std::move(node);
        }
    }
}

void CommandLedger::MarkQueued(int id, DateTime at) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry* e = Find(id);
    if (!e || e->outcome != CommandOutcome::Open) {
        return;
    }
    e->queued = true;
    e->queuedAt = at;
    e->state = CommandState::Pending;
    if (m_store) {
        m_store->Queued(id, at);
    }
}

// False means that the store did not keep the mark. True also covers the cases with nothing to
// write: no store, an unknown id or a command already settled.
bool CommandLedger::MarkSending(int id, int attempts) {
    ILedgerTransitions* store = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const LedgerEntry* e = Find(id);
        if (!e || e->outcome != CommandOutcome::Open || !m_store) {
            return true;
        }
        store = m_store;
    }
    // Without the lock, so that the marks of several channels share one commit and nothing
    // else waits for it. The command's own channel is the one marking it, so nothing else
    // moves it meanwhile.
    const bool kept = store->Sending(id, attempts);
    std::vector<Untold> told;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Its write may have taken in outcomes that waited.
        told = TakeKeptLocked();
    }
    Tell(told);
    return kept;
}

// Only the store is told, because MarkSending changed nothing in the entry held in memory that
// would have to be undone.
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
        // Set, not added to: attempts is the total so far, so a repeated call does not count
        // twice.
        e->sendCount = attempts;
        if (m_store) {
            m_store->Sent(id, at, attempts);
            told = TakeKeptLocked();
        }
    }
    Tell(told);
}

// Returns the failures so far, or 0 for an unknown id. A settled command still counts up in
// memory.
int CommandLedger::RecordFailure(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry* e = Find(id);
    if (!e) {
        return 0;
    }
    ++e->failures;
    // The store keeps the figures of open commands; a settled one has its last already.
    if (m_store && e->outcome == CommandOutcome::Open) {
        m_store->Failed(id, e->failures);
    }
    return e->failures;
}

// Works in three steps: claim the outcome under the lock, write it without the lock, then lock
// again to file the entry under the settled ones. A second call for the same id finds the outcome
// set and returns false, so a command is settled and told once. Meanwhile the entry stays in
// m_open, where Lookup still finds it.
bool CommandLedger::Settle(int id, CommandOutcome outcome, DateTime at, int sendCount,
                           OutcomeLine line) {
    std::vector<Untold> told;
    SettledNode leaving;  // freed after the lock is let go: channels wait on it meanwhile
    LedgerEntry settled;
    ILedgerTransitions* store = nullptr;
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
        // The store gets this copy, as the entry itself may not be read without the lock.
        settled = *e;
        store = m_store;
    }
    // Written without the lock, so that nobody waits on the ledger for the disk: its outcome,
    // set above, keeps every other transition of the command from being made meanwhile.
    const bool kept = !store || store->Settled(settled);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Written late ones first: they were settled before this one.
        told = TakeKeptLocked();
        // Moved, not copied: nothing is allocated while the channels wait for the lock.
        if (kept) {
            told.push_back({std::move(settled), line});
        } else {
            // Not kept by the store: the outcome stays untold until TakeKeptLocked finds its id
            // among the written ones.
            m_untold[id] = Untold{std::move(settled), line};
        }
        KeepSettledLocked(m_open.find(id), &leaving);
    }
    Tell(told);
    return true;
}

// For outcomes that waited: whatever the store has written by now is told after the lock is let
// go.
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

// Takes from m_untold the outcomes the store reports as written since and hands them to the caller
// to tell. Ids that have nothing waiting are skipped.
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

// Callers let go of m_mutex first, so neither the bus nor the log holds up the ledger. Without a
// bus only the lines are printed.
void CommandLedger::Tell(const std::vector<Untold>& told) {
    for (const Untold& u : told) {
        // The event first: what waits for it (the broker, a watcher) is woken before the
        // line is made and queued.
        if (m_bus && m_bus->Wants(EventKind::Outcome)) {
            m_bus->Publish(MakeOutcomeEvent(u.entry));
        }
        if (u.line == OutcomeLine::Print) {
            RunnerMessage(DescribeOutcome(u.entry));
        }
    }
}

// Ends the command for this run in memory only. The store is not told and no event goes out, so
// the command stays open there for the next start to take up.
void CommandLedger::KeepForNextStart(int id, DateTime at) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry* e = Find(id);
    if (!e || e->outcome != CommandOutcome::Open) {
        return;
    }
    e->outcome = CommandOutcome::StillPending;
    e->settledAt = at;
    e->keptForNextStart = true;
    KeepSettledLocked(m_open.find(id));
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

// An unknown id and one no longer kept both give a default entry; Lookup tells them apart.
LedgerEntry CommandLedger::Get(int id) const {
    LedgerEntry e;
    if (Lookup(id, e) != LedgerLookup::Found) {
        return {};
    }
    return e;
}

// Asks memory first, then the outcomes still waiting to be written, then the store, whose answer
// is final. NoLongerKept can come only without a store: with m_firstOfRun 10 and m_nextId 15, a
// missing 12 was settled and trimmed, while 9 and 15 are Unknown.
LedgerLookup CommandLedger::Lookup(int id, LedgerEntry& out) const {
    ILedgerTransitions* store = nullptr;
    bool ofThisRun = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (const LedgerEntry* e = Find(id)) {
            out = *e;
            return LedgerLookup::Found;
        }
        if (const auto untold = m_untold.find(id); untold != m_untold.end()) {
            out = untold->second.entry;
            return LedgerLookup::Found;
        }
        store = m_store;
        // This run's ids are given one after another, and every open command is held: one of
        // them that is not here was settled and left memory.
        ofThisRun = m_firstOfRun != 0 && id >= m_firstOfRun && id < m_nextId;
    }
    // Read from the store without the lock: a submission or a channel does not wait for it.
    if (store) {
        return store->Lookup(id, out) ? LedgerLookup::Found : LedgerLookup::Unknown;
    }
    return ofThisRun ? LedgerLookup::NoLongerKept : LedgerLookup::Unknown;
}

std::vector<LedgerEntry> CommandLedger::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Gathers pointers by id, so the result is in id order and holds each command once: emplace
    // keeps the first, and an untold outcome adds only what has left m_settled. The pointers hold
    // because the lock is kept until the copies are made.
    std::map<int, const LedgerEntry*> held;
    for (const auto& [id, e] : m_open) {
        held.emplace(id, &e);
    }
    for (const auto& [id, e] : m_settled) {
        held.emplace(id, &e);
    }
    // An outcome the store has not taken yet is held until it has, kept or not.
    for (const auto& [id, u] : m_untold) {
        held.emplace(id, &u.entry);
    }
    std::vector<LedgerEntry> all;
    all.reserve(held.size());
    for (const auto& [id, e] : held) {
        all.push_back(*e);
    }
    return all;
}

// In id order, and so oldest first. A command whose outcome Settle is just writing is still among
// them.
std::vector<LedgerEntry> CommandLedger::OpenEntries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LedgerEntry> open;
    open.reserve(m_open.size());
    for (const auto& [id, e] : m_open) {
        open.push_back(e);
    }
    return open;
}

std::size_t CommandLedger::SettledInMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settled.size();
}

std::size_t CommandLedger::RefsInMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refs.size();
}

// Counts everything settled or restored as settled, including entries trimmed from memory since,
// so the figures never fall.
std::map<CommandOutcome, std::size_t> CommandLedger::OutcomeCounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcomeCounts;
}

// Gives for example "command 12 (RTU 3, channel A): answered, 2 attempt(s), 1 failed, answered 8 s
// after it was due".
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
    // Only a queued command has a due time to reckon from.
    if (e.outcome == CommandOutcome::Answered && e.queued) {
        s += ", answered " + std::to_string((e.settledAt - e.queuedAt).GetTotalSeconds()) +
             " s after it was due";
    }
    return s;
}

}  // namespace qvr::runner
