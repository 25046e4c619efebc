// The host byte array: a byte pointer and a count that callers read directly.
//
// Removing bytes from the head is O(1): it moves an offset instead of the bytes behind it.
// The dead head is given back (the live bytes are moved down once) as soon as it outweighs
// the live bytes. After any removal, storage that outweighs the live bytes by far is given
// back too, down to a small floor that a steady stream of small arrays keeps using, so a
// burst once held does not stay held. m_pData and m_nSize are kept current after every
// operation; m_pData is null when empty. The count is an int: the array never holds more
// than INT_MAX bytes.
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

    // Appends count bytes (nothing for a count of 0 or less, null data with a count, or a
    // count that would take the array past INT_MAX bytes: no byte of data is read then).
    // Returns the index of the first appended byte, or -1 when nothing was appended.
    int Add(const std::uint8_t* data, int count);
    // Removes count bytes from index; a range reaching past the end is cut at the end.
    void Remove(int index, int count);
    void RemoveAll();

    // Bytes the array keeps allocated, dead head included (for tests and benches).
    std::size_t CapacityBytes() const { return m_storage.capacity(); }

    // Storage an array may keep whatever it holds: small arrays that are filled and emptied
    // again and again do not reallocate.
    static constexpr std::size_t kFloorBytes = 4096;
    // Above the floor, storage is given back once it is more than this many times the live
    // bytes.
    static constexpr std::size_t kShrinkRatio = 4;

private:
    void Compact();
    void GiveBackSpace();
    void Sync();
    std::vector<std::uint8_t> m_storage;
    std::size_t m_head = 0;
};
