#include "link/LinkFrame.h"

#include <algorithm>

#include "link/LinkBytes.h"

namespace qvr::link {
namespace {

// Appends bytes to out with every 0x10 written twice.
void AppendDoubled(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == kDle) {
            out.push_back(kDle);
        }
    }
}

std::size_t CountDle(const std::uint8_t* bytes, std::size_t length) {
    return static_cast<std::size_t>(std::count(bytes, bytes + length, kDle));
}

}  // namespace

std::vector<std::uint8_t> TextAddress(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> TwoByteAddress(int address) {
    const auto bits = static_cast<unsigned int>(address);
    return {static_cast<std::uint8_t>(bits & 0xFFu),
            static_cast<std::uint8_t>((bits >> 8) & 0xFFu)};
}

std::vector<std::uint8_t> BuildLinkFrame(const std::vector<std::uint8_t>& address,
                                         const std::uint8_t* payload, std::size_t length) {
    if (payload == nullptr) {
        length = 0;
    }
    const std::size_t dles = CountDle(address.data(), address.size()) + CountDle(payload, length);
    std::vector<std::uint8_t> frame;
    frame.reserve(5 + address.size() + length + dles);
    frame.push_back(kDle);
    frame.push_back(kSoh);
    AppendDoubled(frame, address.data(), address.size());
    frame.push_back(kSeparator);
    AppendDoubled(frame, payload, length);
    frame.push_back(kDle);
    frame.push_back(kEtx);
    return frame;
}

std::vector<std::uint8_t> BuildLinkFrame(const std::vector<std::uint8_t>& address,
                                         const std::vector<std::uint8_t>& payload) {
    return BuildLinkFrame(address, payload.data(), payload.size());
}

}  // namespace qvr::link
