/*
 * Checks each character and the counts first and converts afterwards, so strtod only ever sees
 * digits with at most one point.
 */
#include "link/DecimalSeconds.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace qvr::link {

bool ParseDecimalSeconds(const std::string& text, double& out) {
    std::size_t digits = 0;
    std::size_t points = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            return false;
        }
    }
    if (digits == 0 || points > 1) {
        return false;
    }
    const double parsed = std::strtod(text.c_str(), nullptr);
    // A long enough run of digits overflows to infinity and is refused here.
    if (!std::isfinite(parsed)) {
        return false;
    }
    out = parsed;
    return true;
}

}  // namespace qvr::link
