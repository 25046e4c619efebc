// The byte values of the link format.
#pragma once

#include <cstdint>

namespace qvr::link {

constexpr std::uint8_t kDle = 0x10;        // first byte of head and tail; doubled in a body
constexpr std::uint8_t kSoh = 0x01;        // second byte of the head
constexpr std::uint8_t kEtx = 0x03;        // second byte of the tail
constexpr std::uint8_t kSeparator = 0x2F;  // '/' between address and payload

}  // namespace qvr::link
