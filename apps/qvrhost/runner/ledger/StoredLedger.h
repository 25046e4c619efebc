// The ledger's transitions kept in its file: each one written (one transaction) while the
// ledger holds its lock, so before anything reports it.
//
// A new command the file cannot take is refused, and its submitter told why; a "sending" mark
// it cannot take holds the frame back. A later change that cannot be written (disk full, I/O
// error) is kept here, newest state per command, and written again by Retry() and with every
// later change, until the file takes it; a settlement written so late is named by
// TakeWrittenSettlements, so that its outcome is told then. The store tells the runner once
// when such an outage begins and once when it ends.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ledger/CommandLedger.h"
#include "ledger/LedgerStore.h"
#include "ledger/LedgerTransitions.h"

namespace qvr::runner {

class StoredLedger : public ILedgerTransitions {
public:
    explicit StoredLedger(LedgerStore& store) : m_store(store) {}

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
    // Writes what could not be written before; how many changes are still waiting.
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

    // Writes what waits, then this change; whether this one was written.
    bool Write(int id, const Standing& standing);
    bool WriteOnce(int id, const Standing& standing);
    // Writes what waits; false at the first change the file still refuses.
    bool WriteBacklog(int except = 0);

    LedgerStore& m_store;
    std::mutex m_mutex;
    std::map<int, Standing> m_open;     // unsettled commands of this run
    std::map<int, Standing> m_backlog;  // changes the file did not take yet
    std::vector<int> m_writtenLate;     // settlements of the backlog written since asked
};

// A command of the file as the ledger holds it.
LedgerEntry EntryOfStored(const StoredCommand& stored);
// What to send, as the configuration would have given it.
CommandConfig CommandOfStored(const StoredCommand& stored);

}  // namespace qvr::runner
