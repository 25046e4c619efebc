// The host byte array: a byte pointer and a count that callers read directly.
//
// Removing bytes from the head is O(1): it moves an offset instead of the bytes behind it.
// The dead head is given back (the live bytes are moved down once) as soon as it outweighs
// the live bytes, so the memory held stays bounded by a small multiple of what is held.
// m_pData and m_nSize are kept current after every operation; m_pData is null when empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QvrBaseApi.h"

class QVRBASE_API CExByteArray {
public:
    std::uint8_t* m_pData = nullptr;
    int m_nSize = 0;

    CExByteArray() = default;
    CExByteArray(const CExByteArray& other);
    CExByteArray& operator=(const CExByteArray& other);
    virtual ~CExByteArray();

    int GetSize() const { return m_nSize; }
    const std::uint8_t* GetData() const { return m_pData; }
    // 0 for an index outside the live bytes.
    std::uint8_t GetAt(int i) const { return (i >= 0 && i < m_nSize) ? m_pData[i] : 0; }

    // Appends count bytes (nothing for a count of 0 or less, or null data with a count).
    // Returns the index of the first appended byte, or -1 when nothing was appended.
    int Add(const std::uint8_t* data, int count);
    // Removes count bytes from index; a range reaching past the end is cut at the end.
    void Remove(int index, int count);
    void RemoveAll();

    // Bytes of dead head plus live bytes the array keeps allocated (for tests and benches).
    std::size_t CapacityBytes() const { return m_storage.capacity(); }

private:
    // Capacity kept beyond four times the live bytes before the array gives memory back.
    static constexpr std::size_t kSlackBytes = 4096;
    void Compact();
    void Sync();
    std::vector<std::uint8_t> m_storage;
    std::size_t m_head = 0;
};
