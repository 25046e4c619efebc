// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial value 0, input and output
// reflected, no final XOR. Check value over "123456789": 0xBB3D.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr::link {

// Table-driven, eight bytes per step. A length of 0 or less gives 0 without reading data.
std::uint16_t Crc16Arc(const std::uint8_t* data, std::ptrdiff_t length);

// One bit at a time, straight from the definition: the reference the fast form is held to.
std::uint16_t Crc16ArcBitwise(const std::uint8_t* data, std::ptrdiff_t length);

}  // namespace qvr::link
