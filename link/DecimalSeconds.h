// A number of seconds as people write it on a command line, shared by the runner and the
// simulator so both read the same text the same way.
#pragma once

#include <string>

namespace qvr::link {

// Seconds in decimal: digits, optionally a point and more digits ("2", "0.25", ".5"). No
// sign, exponent or hex, so "0x10" is an error rather than sixteen seconds. Leaves out
// untouched on failure.
bool ParseDecimalSeconds(const std::string& text, double& out);

}  // namespace qvr::link
