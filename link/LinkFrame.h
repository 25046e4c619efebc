// Link frames: head 10 01, body (address, '/', payload) with every 0x10 doubled, tail 10 03.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvr::link {

// The text address: the bytes of the phone-number text, one per 8-bit character, in order.
std::vector<std::uint8_t> TextAddress(const std::string& text);

// The two-byte address: bits 0 to 7, then bits 8 to 15. Higher bits are not sent.
std::vector<std::uint8_t> TwoByteAddress(int address);

// The frame for one payload to the RTU at address (either form). payload may be null
// when length is 0.
std::vector<std::uint8_t> BuildLinkFrame(const std::vector<std::uint8_t>& address,
                                         const std::uint8_t* payload, std::size_t length);
std::vector<std::uint8_t> BuildLinkFrame(const std::vector<std::uint8_t>& address,
                                         const std::vector<std::uint8_t>& payload);

}  // namespace qvr::link
