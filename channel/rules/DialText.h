// The modem dial command for an RTU's number, and the check that the number may be dialled.
#pragma once

#include "host/Text.h"

namespace qvr::channel {

// Dial type 0 (PSTN): "ATDT" number CR. Any other type: "ATD" number ";" CR.
Text BuildDialText(int dialType, const Text& number);

// Only printable ASCII other than ';' may be dialled. A CR, another control byte or ';'
// would end the dial command early and let the rest run as further modem commands; 0x7F
// and bytes of 0x80 and above have no place in a number.
bool IsDialableNumber(const Text& number);

// The number for a log line, each byte that IsDialableNumber refuses written as \xHH
// (uppercase hex), the others as they stand.
Text EscapeNumberForLog(const Text& number);

}  // namespace qvr::channel
