/*
 * Registers itself as the section's observer for its lifetime, so the section and the journal must
 * outlive it.
 */
#include "tests/support/LockJournal.h"

#include <utility>

LockJournal::LockJournal(CriticalSection& section, EventLog& journal)
    : m_section(section), m_journal(journal) {
    m_section.SetObserver(this);
}

LockJournal::~LockJournal() {
    m_section.SetObserver(nullptr);
}

// m_onTaken has no lock, so set it before other threads take the section.
void LockJournal::OnTaken(std::function<void()> action) {
    m_onTaken = std::move(action);
}

void LockJournal::Taken() {
    m_journal.Add("lock taken");
    if (m_onTaken) {
        m_onTaken();
    }
}

void LockJournal::Released() {
    m_journal.Add("lock released");
}
