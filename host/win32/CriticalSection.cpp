// The critical section as the system's CRITICAL_SECTION, laid out in the section's own
// storage. It is re-entrant for its holder by nature.
#include "host/CriticalSection.h"

#include <windows.h>

namespace {

CRITICAL_SECTION* SectionIn(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace

CriticalSection::CriticalSection() {
    static_assert(sizeof(CRITICAL_SECTION) <= kSystemLockBytes, "no room for the section");
    static_assert(alignof(CRITICAL_SECTION) <= alignof(std::max_align_t), "misaligned");
    InitializeCriticalSection(SectionIn(m_system));
}

CriticalSection::~CriticalSection() {
    DeleteCriticalSection(SectionIn(m_system));
}

void CriticalSection::LockSystem() {
    EnterCriticalSection(SectionIn(m_system));
}

bool CriticalSection::TryLockSystem() {
    return TryEnterCriticalSection(SectionIn(m_system)) != 0;
}

void CriticalSection::UnlockSystem() {
    LeaveCriticalSection(SectionIn(m_system));
}
