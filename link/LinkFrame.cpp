#include "link/LinkFrame.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "link/ByteDoubling.h"
#include "link/CopyNoting.h"
#include "link/LinkBytes.h"

namespace qvr::link {
namespace {

// How many times value occurs in [first, first + count).
std::size_t CountOf(const std::uint8_t* first, std::size_t count, std::uint8_t value) {
    return static_cast<std::size_t>(std::count(first, first + count, value));
}

// A long payload copies fastest when it lands at the same place within 16 bytes as its source
// lies, as memcpy's does from one fresh allocation to another: then no load and no store of the
// copy splits across two cache lines. The frame starts as far into its allocation (which is as
// aligned as malloc's) as that takes. Sixteen and not thirty-two, so that a 1 KiB frame still
// fits glibc's per-thread cache, whose largest size is 1,032 bytes.
std::size_t LeadFor(const std::uint8_t* payload, std::size_t payloadAt, std::size_t length) {
    constexpr std::size_t kLeadFrom = 64;
    constexpr std::size_t kAlignment = 16;
    if (length < kLeadFrom) {
        return 0;
    }
    return (reinterpret_cast<std::uintptr_t>(payload) - payloadAt) % kAlignment;
}

}  // namespace

FrameBytes::FrameBytes(std::size_t size, std::size_t lead) {
    // One byte at least, so that storage of no bytes is still storage.
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(lead + size, 1)));
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    m_bytes.reset(bytes);
    m_lead = lead;
    m_size = size;
}

void FrameBytes::Resize(std::size_t size) {
    void* bytes = std::realloc(m_bytes.get(), std::max<std::size_t>(m_lead + size, 1));
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    static_cast<void>(m_bytes.release());
    m_bytes.reset(static_cast<std::uint8_t*>(bytes));
    m_size = size;
}

bool operator==(const FrameBytes& a, const std::vector<std::uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::vector<std::uint8_t> TextAddress(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> TwoByteAddress(int address) {
    const auto bits = static_cast<unsigned int>(address);
    return {static_cast<std::uint8_t>(bits & 0xFFu),
            static_cast<std::uint8_t>((bits >> 8) & 0xFFu)};
}

namespace {

// Writes the body of frame again from the head on, with every 0x10 doubled, after growing the
// frame to its size. Out of line: it is rare, and it would keep the common road from holding
// its values in registers.
__attribute__((noinline)) void WriteDoubledBody(FrameBytes& frame, std::size_t plain,
                                                const std::vector<std::uint8_t>& address,
                                                const std::uint8_t* payload, std::size_t length) {
    const std::size_t doubled =
        CountOf(address.data(), address.size(), kDle) + CountOf(payload, length, kDle);
    frame.Resize(plain + doubled);
    std::uint8_t* out = WriteDoubled(frame.data() + 2, address.data(), address.size(), kDle);
    *out++ = kSeparator;
    out = WriteDoubled(out, payload, length, kDle);
    *out++ = kDle;
    *out = kEtx;
}

}  // namespace

// The frame is allocated at the size it has when no byte needs doubling, and the body copied
// into it while it is searched for 0x10. A body without one (the usual case) is then read
// once and written once. Only a body with 0x10 bytes is counted through, and the frame grown
// to its size and written again from the head on.
FrameBytes BuildLinkFrame(const std::vector<std::uint8_t>& address, const std::uint8_t* payload,
                          std::size_t length) {
    if (payload == nullptr) {
        length = 0;
    }
    const std::size_t plain = 2 + address.size() + 1 + length + 2;
    FrameBytes frame(plain, LeadFor(payload, 2 + address.size() + 1, length));
    std::uint8_t* out = frame.data();
    out[0] = kDle;
    out[1] = kSoh;
    const bool inAddress = CopyNoting(out + 2, address.data(), address.size(), kDle);
    out += 2 + address.size();
    *out++ = kSeparator;
    const bool inPayload = CopyNoting(out, payload, length, kDle);
    out[length] = kDle;
    out[length + 1] = kEtx;
    if (inAddress || inPayload) {
        WriteDoubledBody(frame, plain, address, payload, length);
    }
    return frame;
}

FrameBytes BuildLinkFrame(const std::vector<std::uint8_t>& address,
                          const std::vector<std::uint8_t>& payload) {
    return BuildLinkFrame(address, payload.data(), payload.size());
}

}  // namespace qvr::link
