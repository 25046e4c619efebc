#include "ledger/StoredLedger.h"

#include <algorithm>
#include <optional>

#include "config/CommandConfig.h"

namespace qvr::runner {

bool StoredLedger::Opened(const LedgerEntry& entry, const CommandConfig& command,
                          std::string& error) {
    StoredCommand c;
    c.id = entry.id;
    c.origin = entry.source;
    c.ref = entry.ref;
    c.rtu = command.rtu;
    c.channel = entry.channel;
    c.protocol = command.protocol;
    c.kind = command.kind;
    c.param = command.param;
    c.phone = command.phone;
    c.exclusive = command.exclusive;
    c.payload = command.payload;
    c.desc = command.desc;
    c.attemptsAllowed = command.attempts;
    c.acceptedAt = DateTime::Now();
    c.dueAt = c.acceptedAt + TimeSpan(command.after);
    // Without the lock: the insert is committed together with the others that come meanwhile.
    const StoreResult r = m_store.Insert(c);
    if (!r.ok()) {
        error = r.error;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open[entry.id] = Standing{};
    return true;
}

void StoredLedger::Queued(int /*id*/, DateTime /*at*/) {
    // Waiting for its time or in the pending list: the file holds both as pending, with the
    // due time it was given.
}

bool StoredLedger::Sending(int id, int attempts) {
    Standing marked;
    std::optional<Standing> waited;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        marked = m_open[id];
        marked.state = StoredState::Sending;
        marked.attempts = attempts;
        WriteBacklog(id);
        // This command's own change still waiting is taken out while the mark is written, so
        // that no other write of the backlog lands on top of the mark with the older state.
        if (const auto it = m_backlog.find(id); it != m_backlog.end()) {
            waited = it->second;
            m_backlog.erase(it);
        }
    }
    // Without the lock: the marks of other channels that come meanwhile are committed in the
    // same transaction. Nothing else changes this command meanwhile: its channel is the one
    // that writes its frame, and it waits here.
    const bool kept = WriteOnce(id, marked);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!kept) {
        // Not kept for later: a mark written after its frame went out would be worth nothing.
        // The standing stays as the file has it, and the frame is held back.
        if (waited) {
            m_backlog.emplace(id, *waited);
        }
        return false;
    }
    m_open[id] = marked;
    return true;
}

void StoredLedger::NotSent(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Standing& s = m_open[id];
    if (s.state != StoredState::Sending) {
        return;
    }
    s.state = StoredState::Pending;
    s.attempts = std::max(0, s.attempts - 1);
    Write(id, s);
}

void StoredLedger::Sent(int id, DateTime at, int attempts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Standing& s = m_open[id];
    s.state = StoredState::Sent;
    s.attempts = attempts;
    s.sentAt = at;
    Write(id, s);
}

void StoredLedger::Failed(int id, int failures) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_open.find(id);
    if (it == m_open.end()) {
        return;  // settled already: the file has its last figures
    }
    Standing& s = it->second;
    // The write failed: nothing of it is taken as on the line, and it is tried again.
    s.state = StoredState::Pending;
    s.failures = failures;
    Write(id, s);
}

bool StoredLedger::Settled(const LedgerEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Standing s = m_open[entry.id];
    m_open.erase(entry.id);
    s.state = StoredState::Settled;
    s.outcome = OutcomeName(entry.outcome);
    s.settledAt = entry.settledAt;
    s.attempts = entry.sendCount;
    s.failures = entry.failures;
    return Write(entry.id, s);
}

std::vector<int> StoredLedger::TakeWrittenSettlements() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int> out;
    out.swap(m_writtenLate);
    return out;
}

void StoredLedger::RetryWrites() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // With nothing waiting, a probe tells whether an outage (a refused mark, say) is over.
    if (WriteBacklog() && !m_store.Writable()) {
        m_store.Probe();
    }
}

bool StoredLedger::Writable() {
    return m_store.Writable();
}

bool StoredLedger::Lookup(int id, LedgerEntry& out) {
    const std::optional<StoredCommand> stored = m_store.Find(id);
    if (!stored) {
        return false;
    }
    out = EntryOfStored(*stored);
    return true;
}

void StoredLedger::Delivered(int id) {
    // A mark that is not written only means the outcome is offered again after a restart,
    // which its receiver tells by its ref.
    m_store.MarkDelivered(id);
}

std::vector<LedgerEntry> StoredLedger::Undelivered() {
    std::vector<LedgerEntry> out;
    for (const StoredCommand& c : m_store.Undelivered()) {
        out.push_back(EntryOfStored(c));
    }
    return out;
}

int StoredLedger::LookupRef(const std::string& ref, DateTime since) {
    return static_cast<int>(m_store.FindRef(ref, since));
}

bool StoredLedger::Write(int id, const Standing& standing) {
    // Older changes first: they must not land on top of this one.
    WriteBacklog(id);
    if (WriteOnce(id, standing)) {
        m_backlog.erase(id);
        return true;
    }
    m_backlog[id] = standing;
    return false;
}

bool StoredLedger::WriteBacklog(int except) {
    for (auto it = m_backlog.begin(); it != m_backlog.end();) {
        if (it->first == except) {
            ++it;
            continue;
        }
        if (!WriteOnce(it->first, it->second)) {
            return false;
        }
        if (it->second.state == StoredState::Settled) {
            m_writtenLate.push_back(it->first);
        }
        it = m_backlog.erase(it);
    }
    return true;
}

bool StoredLedger::WriteOnce(int id, const Standing& s) {
    if (s.state == StoredState::Settled) {
        return m_store.Settle(id, s.outcome, s.settledAt, s.attempts, s.failures).ok();
    }
    return m_store.Progress(id, s.state, s.attempts, s.failures, s.sentAt).ok();
}

void StoredLedger::Resume(const StoredCommand& c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Standing& s = m_open[static_cast<int>(c.id)];
    s.attempts = c.attempts;
    s.failures = c.failures;
    s.sentAt = c.sentAt;
}

std::size_t StoredLedger::Retry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteBacklog();
    return m_backlog.size();
}

std::size_t StoredLedger::Following() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open.size();
}

LedgerEntry EntryOfStored(const StoredCommand& c) {
    LedgerEntry e;
    e.id = static_cast<int>(c.id);
    e.rtu = c.rtu;
    e.channel = c.channel;
    e.source = c.origin;
    e.ref = c.ref;
    e.attemptsAllowed = c.attemptsAllowed;
    e.failures = c.failures;
    e.sendCount = c.attempts;
    e.everSent = c.attempts > 0;
    e.sentAt = c.sentAt;
    switch (c.state) {
        case StoredState::Pending:
            e.state = CommandState::Waiting;
            break;
        case StoredState::Sending:
        case StoredState::Sent:
            e.state = CommandState::Sent;
            break;
        case StoredState::Settled:
            e.state = CommandState::Settled;
            e.outcome = OutcomeNamed(c.outcome);
            e.settledAt = c.settledAt;
            break;
    }
    return e;
}

CommandConfig CommandOfStored(const StoredCommand& c) {
    CommandConfig command;
    command.rtu = c.rtu;
    command.protocol = c.protocol;
    command.kind = c.kind;
    command.param = c.param;
    command.phone = c.phone;
    command.exclusive = c.exclusive;
    command.payload = c.payload;
    command.desc = c.desc;
    command.attempts = c.attemptsAllowed;
    return command;
}

}  // namespace qvr::runner
