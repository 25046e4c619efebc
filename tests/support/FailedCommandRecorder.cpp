/*
 * Records each call as a snapshot in a list under a mutex and, when a journal is set, enters it
 * there too.
 */
#include "tests/support/FailedCommandRecorder.h"

#include <string>

#include "host/Command.h"

void FailedCommandRecorder::SwitchCommand(CQVRAcqThread& channel, CQVRCommand* command) {
    FailedCall call;
    call.channel = &channel;
    call.command = command;
    // The values are copied now because the command may change after the call; a null command
    // keeps the defaults.
    if (command != nullptr) {
        call.stateAtCall = command->m_nState;
        call.sendCountAtCall = command->m_nSendCount;
        call.dueAtCall = command->m_tmDue;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    // Still under m_mutex, so the journal has the calls in the order of m_calls.
    if (m_journal != nullptr) {
        m_journal->Add("switch command " +
                       (command != nullptr ? std::to_string(command->m_nRTUID) : Text("null")));
    }
}

void FailedCommandRecorder::SetJournal(EventLog* journal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal = journal;
}

std::vector<FailedCall> FailedCommandRecorder::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// Null commands are included, so indices match those of Calls().
std::vector<CQVRCommand*> FailedCommandRecorder::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CQVRCommand*> commands;
    for (const FailedCall& call : m_calls) {
        commands.push_back(call.command);
    }
    return commands;
}
