#include "ExByteArray.h"

#include <algorithm>
#include <climits>
#include <cstring>

CExByteArray::CExByteArray(const CExByteArray& other)
    : m_storage(other.m_pData, other.m_pData + other.m_nSize) {
    Sync();
}

CExByteArray& CExByteArray::operator=(const CExByteArray& other) {
    if (this != &other) {
        std::vector<std::uint8_t> copy(other.m_pData, other.m_pData + other.m_nSize);
        m_storage.swap(copy);
        m_head = 0;
        Sync();
    }
    return *this;
}

CExByteArray::~CExByteArray() = default;

int CExByteArray::Add(const std::uint8_t* data, int count) {
    if (count <= 0 || data == nullptr || count > INT_MAX - m_nSize) {
        return -1;
    }
    const int first = m_nSize;
    const std::uint8_t* begin = m_storage.data();
    const bool aliased = !m_storage.empty() && data >= begin && data < begin + m_storage.size();
    if (aliased) {
        // The bytes come from this array itself: growing the storage would move them.
        std::vector<std::uint8_t> copy(data, data + count);
        Compact();
        m_storage.insert(m_storage.end(), copy.begin(), copy.end());
    } else {
        Compact();
        m_storage.insert(m_storage.end(), data, data + count);
    }
    Sync();
    return first;
}

void CExByteArray::Remove(int index, int count) {
    if (count <= 0 || m_nSize == 0) {
        return;
    }
    // Cut the range [index, index + count) to the live bytes, in 64 bits so nothing overflows.
    const long long from = std::max<long long>(index, 0);
    const long long to = std::min<long long>(static_cast<long long>(index) + count, m_nSize);
    if (from >= to) {
        return;
    }
    if (from == 0) {
        m_head += static_cast<std::size_t>(to);
    } else {
        auto base = m_storage.begin() + static_cast<std::ptrdiff_t>(m_head);
        m_storage.erase(base + from, base + to);
    }
    if (m_head == m_storage.size()) {
        m_storage.clear();
        m_head = 0;
    }
    Compact();
    GiveBackSpace();
    Sync();
}

void CExByteArray::RemoveAll() {
    m_storage.clear();
    m_head = 0;
    GiveBackSpace();
    Sync();
}

void CExByteArray::Compact() {
    const std::size_t live = m_storage.size() - m_head;
    if (m_head == 0 || m_head <= live) {
        return;
    }
    // The dead head outweighs the live bytes: moving the live bytes down costs less than the
    // head removals that built it up, so every removed byte is paid for once.
    m_storage.erase(m_storage.begin(), m_storage.begin() + static_cast<std::ptrdiff_t>(m_head));
    m_head = 0;
}

void CExByteArray::GiveBackSpace() {
    const std::size_t live = m_storage.size() - m_head;
    const std::size_t capacity = m_storage.capacity();
    if (capacity <= kFloorBytes || capacity <= kShrinkRatio * live) {
        return;
    }
    // The live bytes move into storage of twice their size (at least the floor), so the next
    // few appends do not reallocate; an empty array keeps nothing. The shrink costs a copy
    // of the live bytes, paid for by the removals that made them a quarter of the storage.
    std::vector<std::uint8_t> kept;
    if (live > 0) {
        kept.reserve(std::max(2 * live, kFloorBytes));
        kept.assign(m_storage.begin() + static_cast<std::ptrdiff_t>(m_head), m_storage.end());
    }
    m_storage.swap(kept);
    m_head = 0;
}

void CExByteArray::Sync() {
    m_nSize = static_cast<int>(m_storage.size() - m_head);
    m_pData = m_nSize > 0 ? m_storage.data() + m_head : nullptr;
}
