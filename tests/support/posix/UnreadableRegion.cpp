/*
 * Maps pages with PROT_NONE, so that any access faults, and unmaps them on destruction.
 */
#include "tests/support/UnreadableRegion.h"

#include <sys/mman.h>

UnreadableRegion::UnreadableRegion(std::size_t length) : m_length(length) {
    void* p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure, a zero length included, as MAP_FAILED, not null.
    m_base = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
}

UnreadableRegion::~UnreadableRegion() {
    if (m_base != nullptr) {
        munmap(const_cast<std::uint8_t*>(m_base), m_length);
    }
}
