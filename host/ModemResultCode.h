// The result codes a dial modem writes back (verbose form), and the splitting of what it
// writes into lines. Pure: bytes in, codes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QvrBaseApi.h"
#include "Text.h"

enum class ModemResult {
    None,  // not a result code: an echoed command, an empty line, anything else
    Ok,
    Connect,  // "CONNECT", "CONNECT 9600", "CONNECT 9600/ARQ"...
    Ring,
    NoCarrier,
    Busy,
    NoDialtone,
    NoAnswer,
    Error,
};

// The code of one line (without its CR/LF); blanks around it are ignored.
QVRBASE_API ModemResult ParseModemResultCode(const Text& line);

// Codes that end a dial, or a call, without a connection.
QVRBASE_API bool IsFailedCallResult(ModemResult result);

// Cuts the modem's output into lines ending in CR, LF or CR LF; empty lines are dropped.
// A line longer than kMaxLineLength is garbage, not a result code: it is dropped whole.
class QVRBASE_API ModemLineSplitter {
public:
    static constexpr std::size_t kMaxLineLength = 256;

    // Appends the complete lines found in the bytes to lines.
    void Feed(const std::uint8_t* data, std::size_t length, std::vector<Text>& lines);
    void Reset();

private:
    Text m_partial;
    bool m_overlong = false;
};
