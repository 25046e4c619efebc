/*
 * Records each call and answers it from a queue of results, falling back to a default. The
 * recording, the journal entry and the choice of answer happen under one lock, so concurrent calls
 * get their answers in the order in which they are recorded.
 */
#include "tests/support/ScriptedRelay.h"

#include <string>

void ScriptedRelay::QueueResult(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
}

void ScriptedRelay::SetDefaultResult(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = result;
}

int ScriptedRelay::AddRelayString(const CQVRAcqThread& channel, int port, const Text& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(RelayCall{&channel, port, text});
    if (m_journal != nullptr) {
        m_journal->Add("relay " + std::to_string(port) + ": " + text);
    }
    // With 5 and 6 queued and a default of 0, four calls return 5, 6, 0 and 0.
    if (m_results.empty()) {
        return m_default;
    }
    const int result = m_results.front();
    m_results.pop_front();
    return result;
}

void ScriptedRelay::SetJournal(EventLog* journal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal = journal;
}

std::vector<RelayCall> ScriptedRelay::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

StringList ScriptedRelay::Texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    StringList texts;
    for (const RelayCall& call : m_calls) {
        texts.push_back(call.text);
    }
    return texts;
}
