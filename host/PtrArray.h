// An indexed array of object pointers, as the host's pending-command list is.
// It does not own what it points to: whoever removes an element decides about the object.
#pragma once

#include <cstddef>
#include <vector>

template <typename T>
class PtrArray {
public:
    int GetSize() const { return static_cast<int>(m_items.size()); }
    bool IsValidIndex(int i) const { return i >= 0 && i < GetSize(); }
    // Null for an index out of range.
    T* GetAt(int i) const {
        return IsValidIndex(i) ? m_items[static_cast<std::size_t>(i)] : nullptr;
    }
    T* operator[](int i) const { return GetAt(i); }
    int Add(T* p) {
        m_items.push_back(p);
        return GetSize() - 1;
    }
    void InsertAt(int i, T* p) {
        if (i < 0) {
            i = 0;
        }
        if (i > GetSize()) {
            i = GetSize();
        }
        m_items.insert(m_items.begin() + i, p);
    }
    // Removes count elements from index i; what lies outside the array is ignored.
    void RemoveAt(int i, int count = 1) {
        if (i < 0 || count <= 0 || i >= GetSize()) {
            return;
        }
        int end = (count > GetSize() - i) ? GetSize() : i + count;
        m_items.erase(m_items.begin() + i, m_items.begin() + end);
    }
    void RemoveAll() { m_items.clear(); }

private:
    std::vector<T*> m_items;
};
