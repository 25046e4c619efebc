// Address space no one may read: an operation that refuses as it should never touches a byte
// of it, one that went ahead would fault. Reserved, never committed, so it costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>

class UnreadableRegion {
public:
    explicit UnreadableRegion(std::size_t length);
    ~UnreadableRegion();
    UnreadableRegion(const UnreadableRegion&) = delete;
    UnreadableRegion& operator=(const UnreadableRegion&) = delete;
    // Null when the system refused the reservation.
    const std::uint8_t* Data() const { return m_base; }

private:
    std::size_t m_length;
    const std::uint8_t* m_base = nullptr;
};
