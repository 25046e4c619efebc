#include "ledger/DurableTransitions.h"

#include <algorithm>
#include <optional>

#include "config/CommandConfig.h"
#include "host/ThreadName.h"

namespace qvr::runner {

DurableTransitions::DurableTransitions(LedgerDatabase& store) : m_store(store) {
    m_writer = std::thread([this] {
        NameThisThread("ledger");
        Write();
    });
}

DurableTransitions::~DurableTransitions() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

bool DurableTransitions::Opened(const LedgerEntry& entry, const CommandConfig& command,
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

void DurableTransitions::Queued(int /*id*/, DateTime /*at*/) {
    // Waiting for its time or in the pending list: the file holds both as pending, with the
    // due time it was given.
}

bool DurableTransitions::Sending(int id, int attempts) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Standing marked = m_open[id];
    marked.state = StoredState::Sending;
    marked.attempts = attempts;
    // Waited for, with the lock let go: the marks of other channels that come meanwhile are
    // committed in the same transaction. Nothing else changes this command meanwhile: its
    // channel is the one that writes its frame, and it waits here.
    if (!Enqueue(lock, id, marked, true)) {
        // Not kept for later: a mark written after its frame went out would be worth nothing.
        // The standing stays as the file has it, and the frame is held back.
        return false;
    }
    m_open[id] = marked;
    return true;
}

void DurableTransitions::NotSent(int id) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Standing& s = m_open[id];
    if (s.state != StoredState::Sending) {
        return;
    }
    s.state = StoredState::Pending;
    s.attempts = std::max(0, s.attempts - 1);
    Enqueue(lock, id, s, false);
}

void DurableTransitions::Sent(int id, DateTime at, int attempts) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Standing& s = m_open[id];
    s.state = StoredState::Sent;
    s.attempts = attempts;
    s.sentAt = at;
    Enqueue(lock, id, s, false);
}

void DurableTransitions::Failed(int id, int failures) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto it = m_open.find(id);
    if (it == m_open.end()) {
        return;  // settled already: the file has its last figures
    }
    Standing& s = it->second;
    // The write failed: nothing of it is taken as on the line, and it is tried again.
    s.state = StoredState::Pending;
    s.failures = failures;
    Enqueue(lock, id, s, false);
}

bool DurableTransitions::Settled(const LedgerEntry& entry) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Standing s = m_open[entry.id];
    m_open.erase(entry.id);
    s.state = StoredState::Settled;
    s.outcome = OutcomeName(entry.outcome);
    s.settledAt = entry.settledAt;
    s.attempts = entry.sendCount;
    s.failures = entry.failures;
    return Enqueue(lock, entry.id, s, true);
}

std::vector<int> DurableTransitions::TakeWrittenSettlements() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int> out;
    out.swap(m_writtenLate);
    return out;
}

void DurableTransitions::RetryWrites() {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        waiting = !m_backlog.empty();
    }
    // Only in an outage does this wait for the writer. With nothing waiting, a probe tells
    // whether an outage (a refused mark, say) is over.
    if ((!waiting || Retry() == 0) && !m_store.Writable()) {
        m_store.Probe();
    }
}

bool DurableTransitions::Writable() {
    return m_store.Writable();
}

bool DurableTransitions::Lookup(int id, LedgerEntry& out) {
    const std::optional<StoredCommand> stored = m_store.Find(id);
    if (!stored) {
        return false;
    }
    out = EntryOfStored(*stored);
    return true;
}

void DurableTransitions::Delivered(int id) {
    // A mark that is not written only means the outcome is offered again after a restart,
    // which its receiver tells by its ref.
    m_store.MarkDelivered(id);
}

std::vector<LedgerEntry> DurableTransitions::Undelivered() {
    std::vector<LedgerEntry> out;
    for (const StoredCommand& c : m_store.Undelivered()) {
        out.push_back(EntryOfStored(c));
    }
    return out;
}

int DurableTransitions::LookupRef(const std::string& ref, DateTime since) {
    return static_cast<int>(m_store.FindRef(ref, since));
}

bool DurableTransitions::Enqueue(std::unique_lock<std::mutex>& lock, int id,
                                 const Standing& standing, bool wait) {
    Waiter waiter;
    m_queue.push_back({id, standing, wait ? &waiter : nullptr});
    if (m_queue.size() == 1) {
        m_wake.notify_one();
    }
    if (!wait) {
        return true;
    }
    m_written.wait(lock, [&] { return waiter.done; });
    return waiter.kept;
}

void DurableTransitions::Write() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty()) {
            return;  // stopping, and everything queued is written
        }
        std::vector<QueuedMark> batch;
        batch.swap(m_queue);
        // What the file did not take yet goes first: older than anything queued, it must not
        // land on top of it.
        const std::map<int, Standing> backlog = m_backlog;
        std::vector<StoredMark> marks;
        marks.reserve(backlog.size() + batch.size());
        const auto markOf = [](int id, const Standing& s) {
            return StoredMark{id,       s.state,   s.attempts, s.failures,
                              s.sentAt, s.outcome, s.settledAt};
        };
        for (const auto& [id, standing] : backlog) {
            marks.push_back(markOf(id, standing));
        }
        for (const QueuedMark& q : batch) {
            if (q.id != 0) {
                marks.push_back(markOf(q.id, q.standing));
            }
        }
        bool ok = true;
        if (!marks.empty()) {
            lock.unlock();
            const std::vector<StoreResult> results = m_store.WriteMarks(marks);
            lock.lock();
            // A batch is written whole or refused whole.
            ok = results.empty() || results.front().ok();
        }
        Written(batch, backlog, ok);
    }
}

void DurableTransitions::Written(const std::vector<QueuedMark>& batch,
                                 const std::map<int, Standing>& backlog, bool ok) {
    if (ok) {
        // Only the writer changes the backlog: what it wrote leaves it.
        for (const auto& [id, standing] : backlog) {
            if (standing.state == StoredState::Settled) {
                m_writtenLate.push_back(id);
            }
            m_backlog.erase(id);
        }
    }
    for (const QueuedMark& q : batch) {
        if (q.waiter) {
            q.waiter->done = true;
            q.waiter->kept = ok;
        }
        // Refused, it waits to be written again, newest state per command; a "sending" mark is
        // not kept for later (its frame is held back instead).
        if (!ok && q.id != 0 && q.standing.state != StoredState::Sending) {
            m_backlog[q.id] = q.standing;
        }
    }
    m_written.notify_all();
}

void DurableTransitions::Resume(const StoredCommand& c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Standing& s = m_open[static_cast<int>(c.id)];
    s.attempts = c.attempts;
    s.failures = c.failures;
    s.sentAt = c.sentAt;
}

void DurableTransitions::Flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    Enqueue(lock, 0, Standing{}, true);
}

std::size_t DurableTransitions::Retry() {
    std::unique_lock<std::mutex> lock(m_mutex);
    Enqueue(lock, 0, Standing{}, true);
    return m_backlog.size();
}

std::size_t DurableTransitions::Following() {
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
