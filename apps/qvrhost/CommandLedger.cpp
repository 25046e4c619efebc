/*
 * Keeps one entry per command and guards them all with a single mutex. Open hands out the id;
 * MarkQueued, RecordFailure and Settle then update the entry through Find. The first Settle
 * decides the outcome, and the destructor of LedgerCommand makes a last attempt, which takes
 * effect only if the command is still open. Entries are never erased, which keeps the ids valid as
 * positions in the vector.
 */
#include "CommandLedger.h"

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
    }
    return "?";
}

int CommandLedger::Open(int rtu, const std::string& channel, int attemptsAllowed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry e;
    // Ids start at 1 and follow the order of opening: with two entries present, the next id is 3
    // and lands at index 2.
    e.id = static_cast<int>(m_entries.size()) + 1;
    e.rtu = rtu;
    e.channel = channel;
    e.attemptsAllowed = attemptsAllowed;
    m_entries.push_back(e);
    return e.id;
}

// The caller must hold m_mutex and drop the pointer before releasing it, as a push_back in Open
// may move the entries.
LedgerEntry* CommandLedger::Find(int id) {
    if (id < 1 || id > static_cast<int>(m_entries.size()))
        return nullptr;
    return &m_entries[static_cast<std::size_t>(id - 1)];
}

void CommandLedger::MarkQueued(int id, DateTime at) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (LedgerEntry* e = Find(id)) {
        e->queued = true;
        e->queuedAt = at;
    }
}

int CommandLedger::RecordFailure(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry* e = Find(id);
    // An unknown id gives 0. Reaching attemptsAllowed settles nothing here; that is left to the
    // caller.
    return e ? ++e->failures : 0;
}

bool CommandLedger::Settle(int id, CommandOutcome outcome, DateTime at, int sendCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LedgerEntry* e = Find(id);
    // The first outcome stays: a command settled as Answered and destroyed later is not turned
    // into RemovedEmpty.
    if (!e || e->outcome != CommandOutcome::Open)
        return false;
    e->outcome = outcome;
    e->settledAt = at;
    e->sendCount = sendCount;
    return true;
}

void CommandLedger::OnDestroyed(int id, int sendCount) {
    // Takes no lock itself, because Settle does and std::mutex cannot be locked twice by one
    // thread.
    Settle(id, CommandOutcome::RemovedEmpty, DateTime::Now(), sendCount);
}

LedgerEntry CommandLedger::Get(int id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (id < 1 || id > static_cast<int>(m_entries.size()))
        return {};
    return m_entries[static_cast<std::size_t>(id - 1)];
}

std::vector<LedgerEntry> CommandLedger::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

LedgerCommand::~LedgerCommand() {
    // The base part still exists at this point, so its send count can be read. The ledger is held
    // by reference and must outlive its commands.
    m_ledger.OnDestroyed(m_id, m_nSendCount);
}

std::string DescribeOutcome(const LedgerEntry& e) {
    std::string s = "command " + std::to_string(e.id) + " (RTU " + std::to_string(e.rtu) +
                    ", channel " + e.channel + "): " + OutcomeName(e.outcome);
    if (e.outcome == CommandOutcome::StillPending && !e.queued)
        s += " (its time had not come)";
    s += ", " + std::to_string(e.sendCount) + " attempt(s), " + std::to_string(e.failures) +
         " failed";
    // Without MarkQueued there is no due time to subtract, so the delay is left out.
    if (e.outcome == CommandOutcome::Answered && e.queued) {
        s += ", answered " + std::to_string((e.settledAt - e.queuedAt).GetTotalSeconds()) +
             " s after it was due";
    }
    return s;
}

}  // namespace qvr::runner
