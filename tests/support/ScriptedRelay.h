// A relay whose answers a test scripts; every text it is handed is kept with its port.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "host/HostSeams.h"
#include "host/Text.h"
#include "tests/support/EventLog.h"

struct RelayCall {
    const CQVRAcqThread* channel = nullptr;
    int port = 0;
    Text text;
};

class ScriptedRelay : public IRelay {
public:
    // Answers of the next calls, in order; once they are used up every call gets the default.
    void QueueResult(int result);
    void SetDefaultResult(int result);

    int AddRelayString(const CQVRAcqThread& channel, int port, const Text& text) override;

    std::vector<RelayCall> Calls() const;
    StringList Texts() const;
    // Also enters every call into journal as "relay <port>: <text>". Null: none.
    void SetJournal(EventLog* journal);

private:
    mutable std::mutex m_mutex;
    std::deque<int> m_results;
    int m_default = 0;
    std::vector<RelayCall> m_calls;
    EventLog* m_journal = nullptr;
};
