/*
 * Builds the stream by plain appends in sending order, with the head, separator and tail of a link
 * frame around a fixed fill.
 */
#include "link/WakeupStream.h"

#include "link/LinkBytes.h"

namespace qvr::link {
namespace {

// '0' to '8': nine bytes, no '9'.
constexpr std::uint8_t kWakeupFill[] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};

}  // namespace

std::vector<std::uint8_t> BuildWakeupStream(const std::vector<std::uint8_t>& textAddress) {
    std::vector<std::uint8_t> stream;
    // 14 is two head bytes, the separator, nine fill bytes and two tail bytes, so no append
    // reallocates.
    stream.reserve(textAddress.size() + 14);
    stream.push_back(kDle);
    stream.push_back(kSoh);
    stream.insert(stream.end(), textAddress.begin(), textAddress.end());
    stream.push_back(kSeparator);
    stream.insert(stream.end(), std::begin(kWakeupFill), std::end(kWakeupFill));
    stream.push_back(kDle);
    stream.push_back(kEtx);
    return stream;
}

}  // namespace qvr::link
