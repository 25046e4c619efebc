// The ledger's transitions kept in its file, written by the ledger's writer: a thread of its
// own that takes the marks in the order they came and commits all that wait in one
// transaction (and with the new commands that come meanwhile: LedgerDatabase.h), so that a
// channel never waits for another channel's sync of the disk.
//
// Who waits for what:
// - a new command is committed before its id is returned (Opened, without the writer);
// - a "sending" mark is committed before the frame's bytes go out: its channel waits for it
//   (and for the marks queued before it, in the same transaction); one the file cannot take
//   holds the frame back;
// - an outcome is committed before it is told: Settled waits for it;
// - "sent", a failed attempt and a frame that was another command's are queued, and the
//   channel goes on. A stop (or a crash) before they are written leaves the command "sending"
//   in the file, which the next start settles as interrupted, never sending it again, as it
//   would a "sent" one.
//
// A change the file cannot take (disk full, I/O error) is kept here, newest state per command,
// and written again by Retry() and with every later batch, until the file takes it; a
// settlement written so late is named by TakeWrittenSettlements, so that its outcome is told
// then. The store tells the runner once when such an outage begins and once when it ends.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/CommandLedger.h"
#include "ledger/LedgerDatabase.h"
#include "ledger/LedgerTransitions.h"

namespace qvr::runner {

class DurableTransitions : public ILedgerTransitions {
public:
    // Starts the writer.
    explicit DurableTransitions(LedgerDatabase& store);
    // Writes what is queued, then stops the writer.
    ~DurableTransitions() override;
    DurableTransitions(const DurableTransitions&) = delete;
    DurableTransitions& operator=(const DurableTransitions&) = delete;

    bool Opened(const LedgerEntry& entry, const CommandConfig& command,
                std::string& error) override;
    void Queued(int id, DateTime at) override;
    bool Sending(int id, int attempts) override;
    void NotSent(int id) override;
    void Sent(int id, DateTime at, int attempts) override;
    void Failed(int id, int failures) override;
    bool Settled(const LedgerEntry& entry) override;
    std::vector<int> TakeWrittenSettlements() override;
    void RetryWrites() override;
    bool Writable() override;
    bool Lookup(int id, LedgerEntry& out) override;
    void Delivered(int id) override;
    std::vector<LedgerEntry> Undelivered() override;
    int LookupRef(const std::string& ref, DateTime since) override;

    // A pending command of an earlier run, taken back: its figures so far.
    void Resume(const StoredCommand& command);
    // Returns once every change queued so far was written (or refused).
    void Flush();
    // Writes what could not be written before (and what is queued); how many changes the file
    // did not take and wait to be written again.
    std::size_t Retry();
    // How many commands it follows now: the open ones only.
    std::size_t Following();

private:
    // Where an open command stands, as last written or still to be written.
    struct Standing {
        StoredState state = StoredState::Pending;
        int attempts = 0;
        int failures = 0;
        DateTime sentAt;
        std::string outcome;  // set once settled
        DateTime settledAt;
    };

    // A change queued for the writer. One with a waiter is waited for by its caller.
    struct Waiter {
        bool done = false;
        bool kept = false;
    };
    struct QueuedMark {
        int id = 0;  // 0: no change, only a turn of the writer (Retry)
        Standing standing;
        Waiter* waiter = nullptr;
    };

    // Under the lock: queues the change behind the others; with wait, returns once it was
    // written (true) or refused, the lock let go meanwhile.
    bool Enqueue(std::unique_lock<std::mutex>& lock, int id, const Standing& standing, bool wait);
    void Write();
    // Under the lock: the batch written (or refused) and its waiters told.
    void Written(const std::vector<QueuedMark>& batch, const std::map<int, Standing>& backlog,
                 bool ok);

    LedgerDatabase& m_store;
    std::mutex m_mutex;
    std::map<int, Standing> m_open;     // unsettled commands of this run
    std::map<int, Standing> m_backlog;  // changes the file did not take yet
    std::vector<int> m_writtenLate;     // settlements of the backlog written since asked
    std::vector<QueuedMark> m_queue;    // for the writer, in the order they came
    bool m_stopping = false;
    std::condition_variable m_wake;     // the writer's: something is queued, or the stop
    std::condition_variable m_written;  // a batch was written or refused
    std::thread m_writer;               // last: it starts once everything above is made
};

// A command of the file as the ledger holds it.
LedgerEntry EntryOfStored(const StoredCommand& stored);
// What to send, as the configuration would have given it.
CommandConfig CommandOfStored(const StoredCommand& stored);

}  // namespace qvr::runner
