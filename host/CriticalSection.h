// A critical section that its holder may enter again (re-entrant), as the platform's is.
#pragma once

#include <mutex>

#include "QvrBaseApi.h"

class QVRBASE_API CriticalSection {
public:
    void Enter() { m_mutex.lock(); }
    bool TryEnter() { return m_mutex.try_lock(); }
    void Leave() { m_mutex.unlock(); }

    // Lockable, so that std::lock_guard and std::unique_lock work on it.
    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex m_mutex;
};
