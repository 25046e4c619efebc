// A critical section that its holder may enter again (re-entrant): the system's own, a
// CRITICAL_SECTION on Windows and a recursive mutex on POSIX, laid out in place. Each system
// defines the lock in its own directory.
#pragma once

#include <atomic>
#include <cstddef>

#include "QvrBaseApi.h"

// Told when a thread takes a critical section it did not hold, and when the holder leaves it
// for the last time; called with the section held. Lets a host (or a test) see what happens
// under the lock and how often it is taken.
class QVRBASE_API ICriticalSectionObserver {
public:
    // Defined in the host library, so that the class's table and type information live there
    // only, not in every library that takes a critical section.
    virtual ~ICriticalSectionObserver();
    virtual void Taken() = 0;
    virtual void Released() = 0;
};

class QVRBASE_API CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() {
        LockSystem();
        NoteEntered();
    }
    bool TryEnter() {
        if (!TryLockSystem()) {
            return false;
        }
        NoteEntered();
        return true;
    }
    void Leave() {
        if (--m_depth == 0) {
            if (ICriticalSectionObserver* o = m_observer.load()) {
                o->Released();
            }
        }
        UnlockSystem();
    }

    // Lockable, so that std::lock_guard and std::unique_lock work on it.
    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

    // Null: nobody is told. Set it while no thread holds the section.
    void SetObserver(ICriticalSectionObserver* observer) { m_observer.store(observer); }

private:
    void NoteEntered() {
        if (++m_depth == 1) {
            if (ICriticalSectionObserver* o = m_observer.load()) {
                o->Taken();
            }
        }
    }

    void LockSystem();
    bool TryLockSystem();
    void UnlockSystem();

    // Room for the system's lock (40 bytes on both, checked where each is defined).
    static constexpr std::size_t kSystemLockBytes = 48;
    alignas(alignof(std::max_align_t)) unsigned char m_system[kSystemLockBytes];
    int m_depth = 0;  // how often the holder has entered; only the holder touches it
    std::atomic<ICriticalSectionObserver*> m_observer{nullptr};
};
