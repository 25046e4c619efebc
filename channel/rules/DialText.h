// The modem dial command for an RTU's number, and the check that the number may be dialled.
#pragma once

#include <cstddef>

#include "host/Text.h"

namespace qvr::channel {

// A modem is only promised a command line of this many characters after "AT" (the closing CR
// not counted); a longer one may be cut or refused, so it would dial a wrong number.
constexpr std::size_t kMaxDialCommandChars = 40;

// Dial type 0 (PSTN): "ATDT" number CR. Any other type: "ATD" number ";" CR.
Text BuildDialText(int dialType, const Text& number);

// A number may be dialled when it is not empty (that would only take the line off-hook), holds
// only printable ASCII other than ';' (a CR, another control byte or ';' would end the dial
// command early and let the rest run as further modem commands; 0x7F and bytes of 0x80 and
// above have no place in a number), and its dial command fits the modem's command line.
bool IsDialableNumber(int dialType, const Text& number);

// The number for a log line: each byte that may not be dialled, and the backslash that starts
// an escape, written as \xHH (uppercase hex), the others as they stand.
Text EscapeNumberForLog(const Text& number);

}  // namespace qvr::channel
