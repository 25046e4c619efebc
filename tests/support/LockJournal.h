// Enters each taking and final release of a critical section into a journal, as "lock taken"
// and "lock released", among the events of the other seams; and can act at the moment the
// section is taken, before its holder does anything under it.
#pragma once

#include <functional>

#include "host/CriticalSection.h"
#include "tests/support/EventLog.h"

class LockJournal : public ICriticalSectionObserver {
public:
    // Observes section until destroyed.
    LockJournal(CriticalSection& section, EventLog& journal);
    ~LockJournal() override;
    LockJournal(const LockJournal&) = delete;
    LockJournal& operator=(const LockJournal&) = delete;

    // Runs action (under the section) each time the section is taken, after the entry.
    void OnTaken(std::function<void()> action);

    void Taken() override;
    void Released() override;

private:
    CriticalSection& m_section;
    EventLog& m_journal;
    std::function<void()> m_onTaken;
};
