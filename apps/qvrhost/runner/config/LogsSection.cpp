/*
 * Turns a size setting into bytes in one pass: digits, then an optional unit, then the product,
 * with overflow caught before each multiplication and the smallest allowed size tested last.
 */
#include "config/LogsSection.h"

#include <cctype>
#include <limits>

namespace qvr::runner {

namespace {

// The multiplier of a unit letter, 0 when it is none.
std::uint64_t UnitOf(char letter) {
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'K':
            return 1024u;
        case 'M':
            return 1024u * 1024;
        case 'G':
            return 1024u * 1024 * 1024;
        default:
            return 0;
    }
}

}  // namespace

Result<std::uint64_t> ParseLogSize(const std::string& text) {
    std::size_t i = 0;
    std::uint64_t number = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests number * 10 + digit without computing it, since unsigned arithmetic would wrap
        // silently. With a limit of 255, 25 followed by 5 passes as 25 > 25 is false, but 25
        // followed by 6 fails as 25 > 24.
        if (number > (kMax - digit) / 10) {
            return Failure{"size \"" + text + "\" too large"};
        }
        number = number * 10 + digit;
        ++i;
    }
    std::string unit = text.substr(i);
    if (i == 0 || unit.size() > 2 ||
        (unit.size() == 2 && std::toupper(static_cast<unsigned char>(unit[1])) != 'B')) {
        return Failure{"expected a size such as \"10M\", \"512K\" or a number of bytes, not \"" +
                       text + "\""};
    }
    std::uint64_t multiplier = 1;
    // A lone B means plain bytes, so "2048B" keeps the multiplier 1. "10MB" takes its multiplier
    // from the M and gives 10 * 1048576 = 10485760, while "10BB" ends as an unknown unit.
    if (!unit.empty() &&
        !(unit.size() == 1 && std::toupper(static_cast<unsigned char>(unit[0])) == 'B')) {
        multiplier = UnitOf(unit[0]);
        if (multiplier == 0) {
            return Failure{"unknown size unit \"" + unit + "\" (K, M or G)"};
        }
    }
    if (number > kMax / multiplier) {
        return Failure{"size \"" + text + "\" too large"};
    }
    const std::uint64_t bytes = number * multiplier;
    // Tested on the product, so "1K" passes as 1024 and "1023" fails; "0M" is 0 and passes.
    if (bytes != 0 && bytes < kMinLogMaxSize) {
        return Failure{"size " + std::to_string(bytes) +
                       " too small (0 for no rotation, else at least " +
                       std::to_string(kMinLogMaxSize) + " bytes)"};
    }
    return bytes;
}

}  // namespace qvr::runner
