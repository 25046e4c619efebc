#include "link/LinkFrame.h"

#include "link/ByteDoubling.h"
#include "link/LinkBytes.h"

namespace qvr::link {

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
    // Room for head, tail, body and a few doubled bytes; a body dense with 0x10 grows the
    // buffer a few times more, which stays linear. Counting them first would read the body twice.
    std::vector<std::uint8_t> frame;
    frame.reserve(5 + address.size() + length + length / 16 + 2);
    frame.push_back(kDle);
    frame.push_back(kSoh);
    AppendDoubled(frame, address.data(), address.size(), kDle);
    frame.push_back(kSeparator);
    AppendDoubled(frame, payload, length, kDle);
    frame.push_back(kDle);
    frame.push_back(kEtx);
    return frame;
}

std::vector<std::uint8_t> BuildLinkFrame(const std::vector<std::uint8_t>& address,
                                         const std::vector<std::uint8_t>& payload) {
    return BuildLinkFrame(address, payload.data(), payload.size());
}

}  // namespace qvr::link
