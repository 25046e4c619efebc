// Link frames: head 10 01, body (address, '/', payload) with every 0x10 doubled, tail 10 03.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qvr::link {

// The bytes of one frame, in storage of their size (after a lead of fewer than 16 bytes that
// the builder may ask for). Unlike a vector, it is not filled with zeros before the frame is
// written into it, which is most of the cost of a frame of a kilobyte. It reads like a vector
// of bytes, compares with one, and turns into one where a caller keeps a vector.
class FrameBytes {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    FrameBytes() = default;
    // Storage for size bytes whose values are not set yet, starting lead bytes into one
    // allocation of lead + size bytes. Throws std::bad_alloc.
    explicit FrameBytes(std::size_t size, std::size_t lead = 0);

    const std::uint8_t* data() const { return m_bytes.get() + m_lead; }
    std::uint8_t* data() { return m_bytes.get() + m_lead; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + m_size; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }

    // Makes the storage size bytes long, keeping the bytes it had up to the shorter of the
    // two lengths. Throws std::bad_alloc, leaving the bytes as they were.
    void Resize(std::size_t size);

    operator std::vector<std::uint8_t>() const { return {begin(), end()}; }

    friend bool operator==(const FrameBytes& a, const std::vector<std::uint8_t>& b);
    friend bool operator==(const std::vector<std::uint8_t>& a, const FrameBytes& b) {
        return b == a;
    }
    friend bool operator!=(const FrameBytes& a, const std::vector<std::uint8_t>& b) {
        return !(a == b);
    }
    friend bool operator!=(const std::vector<std::uint8_t>& a, const FrameBytes& b) {
        return !(b == a);
    }

private:
    struct Release {
        void operator()(std::uint8_t* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<std::uint8_t, Release> m_bytes;
    std::size_t m_lead = 0;
    std::size_t m_size = 0;
};

// The text address: the bytes of the phone-number text, one per 8-bit character, in order.
std::vector<std::uint8_t> TextAddress(const std::string& text);

// The two-byte address: bits 0 to 7, then bits 8 to 15. Higher bits are not sent.
std::vector<std::uint8_t> TwoByteAddress(int address);

// The frame for one payload to the RTU at address (either form). payload may be null
// when length is 0.
FrameBytes BuildLinkFrame(const std::vector<std::uint8_t>& address, const std::uint8_t* payload,
                          std::size_t length);
FrameBytes BuildLinkFrame(const std::vector<std::uint8_t>& address,
                          const std::vector<std::uint8_t>& payload);

}  // namespace qvr::link
