#include "link/Crc16.h"

#include <array>

namespace qvr::link {
namespace {

constexpr std::uint16_t kReflectedPoly = 0xA001;

using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

// tables[k][b]: the register after byte b followed by k zero bytes, starting from 0.
// tables[0] is the usual byte-at-a-time table; the others let eight bytes go in one step.
constexpr CrcTables MakeTables() {
    CrcTables tables{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t reg = static_cast<std::uint16_t>(b);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1u) ? static_cast<std::uint16_t>((reg >> 1) ^ kReflectedPoly)
                             : static_cast<std::uint16_t>(reg >> 1);
        }
        tables[0][b] = reg;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint16_t prev = tables[k - 1][b];
            tables[k][b] = static_cast<std::uint16_t>((prev >> 8) ^ tables[0][prev & 0xFFu]);
        }
    }
    return tables;
}

constexpr CrcTables kTables = MakeTables();

std::uint16_t UpdateByte(std::uint16_t reg, std::uint8_t byte) {
    return static_cast<std::uint16_t>((reg >> 8) ^ kTables[0][(reg ^ byte) & 0xFFu]);
}

// The register after eight more bytes: the first two meet the register, every byte is
// followed by as many zero bytes as stand behind it in the block.
std::uint16_t UpdateBlock(std::uint16_t reg, const std::uint8_t* p) {
    return static_cast<std::uint16_t>(kTables[7][(p[0] ^ reg) & 0xFFu] ^
                                      kTables[6][(p[1] ^ (reg >> 8)) & 0xFFu] ^ kTables[5][p[2]] ^
                                      kTables[4][p[3]] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^
                                      kTables[1][p[6]] ^ kTables[0][p[7]]);
}

}  // namespace

std::uint16_t Crc16Arc(const std::uint8_t* data, std::ptrdiff_t length) {
    std::uint16_t reg = 0;
    if (length <= 0) {
        return reg;
    }
    auto remaining = static_cast<std::size_t>(length);
    for (; remaining >= 8; remaining -= 8, data += 8) {
        reg = UpdateBlock(reg, data);
    }
    for (; remaining > 0; --remaining, ++data) {
        reg = UpdateByte(reg, *data);
    }
    return reg;
}

std::uint16_t Crc16ArcBitwise(const std::uint8_t* data, std::ptrdiff_t length) {
    std::uint16_t reg = 0;
    for (std::ptrdiff_t i = 0; i < length; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1u) ? static_cast<std::uint16_t>((reg >> 1) ^ kReflectedPoly)
                             : static_cast<std::uint16_t>(reg >> 1);
        }
    }
    return reg;
}

}  // namespace qvr::link
