// The failed-command sink of tests: keeps each command handed over and what it held then.
// It does not own the commands; they stay in the channel's pending list.
#pragma once

#include <mutex>
#include <vector>

#include "host/DateTime.h"
#include "host/HostSeams.h"
#include "tests/support/EventLog.h"

struct FailedCall {
    CQVRAcqThread* channel = nullptr;
    CQVRCommand* command = nullptr;
    int stateAtCall = 0;
    int sendCountAtCall = 0;
    DateTime dueAtCall;
};

class FailedCommandRecorder : public IFailedCommandSink {
public:
    void SwitchCommand(CQVRAcqThread& channel, CQVRCommand* command) override;

    std::vector<FailedCall> Calls() const;
    std::vector<CQVRCommand*> Commands() const;
    // Also enters every call into journal as "switch command <RTU id>". Null: none.
    void SetJournal(EventLog* journal);

private:
    mutable std::mutex m_mutex;
    std::vector<FailedCall> m_calls;
    EventLog* m_journal = nullptr;
};
