// The wake-up stream written ahead of a command to an RTU that may be asleep.
#pragma once

#include <cstdint>
#include <vector>

namespace qvr::link {

// 10 01, the text address, '/', the nine bytes '0' to '8', 10 03. Nothing is doubled,
// not even a 0x10 inside the address.
std::vector<std::uint8_t> BuildWakeupStream(const std::vector<std::uint8_t>& textAddress);

}  // namespace qvr::link
