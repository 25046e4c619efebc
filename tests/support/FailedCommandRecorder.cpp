#include "tests/support/FailedCommandRecorder.h"

#include "host/Command.h"

void FailedCommandRecorder::SwitchCommand(CQVRAcqThread& channel, CQVRCommand* command) {
    FailedCall call;
    call.channel = &channel;
    call.command = command;
    if (command != nullptr) {
        call.stateAtCall = command->m_nState;
        call.sendCountAtCall = command->m_nSendCount;
        call.dueAtCall = command->m_tmDue;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
}

std::vector<FailedCall> FailedCommandRecorder::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<CQVRCommand*> FailedCommandRecorder::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CQVRCommand*> commands;
    for (const FailedCall& call : m_calls) {
        commands.push_back(call.command);
    }
    return commands;
}
