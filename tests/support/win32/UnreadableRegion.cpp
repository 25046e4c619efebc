/*
 * Reserves address space with no access rights and gives it back on destruction.
 */
#include "tests/support/UnreadableRegion.h"

#include <windows.h>

UnreadableRegion::UnreadableRegion(std::size_t length) : m_length(length) {
    void* p = VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
    m_base = static_cast<const std::uint8_t*>(p);
}

UnreadableRegion::~UnreadableRegion() {
    if (m_base != nullptr) {
        // MEM_RELEASE frees the whole reservation and requires a size of 0.
        VirtualFree(const_cast<std::uint8_t*>(m_base), 0, MEM_RELEASE);
    }
}
