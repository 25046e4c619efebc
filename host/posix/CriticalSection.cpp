// The critical section as a recursive mutex, laid out in the section's own storage.
#include "host/CriticalSection.h"

#include <mutex>
#include <new>

namespace {

// The array's address is not by itself a pointer to the mutex built in it, so launder is needed.
// Valid only between constructor and destructor.
std::recursive_mutex& MutexIn(unsigned char* storage) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
    static_assert(sizeof(std::recursive_mutex) <= kSystemLockBytes, "no room for the mutex");
    static_assert(alignof(std::recursive_mutex) <= alignof(std::max_align_t), "misaligned");
    new (m_system) std::recursive_mutex;
}

CriticalSection::~CriticalSection() {
    // Placement new made the mutex, so its destructor must be called by hand.
    MutexIn(m_system).~recursive_mutex();
}

void CriticalSection::LockSystem() {
    MutexIn(m_system).lock();
}

bool CriticalSection::TryLockSystem() {
    return MutexIn(m_system).try_lock();
}

void CriticalSection::UnlockSystem() {
    MutexIn(m_system).unlock();
}
