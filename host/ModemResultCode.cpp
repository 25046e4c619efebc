/*
 * Turns the bytes a modem sends into lines, and a line into a ModemResult. ModemLineSplitter keeps
 * an unfinished line from one Feed to the next, so a code split over two reads still comes out
 * whole; ParseModemResultCode then classifies a finished line. Matching is case-sensitive, and a
 * line that fits no code gives None.
 */
#include "ModemResultCode.h"

#include <array>
#include <utility>

namespace {

Text TrimBlanks(const Text& line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == Text::npos) {
        return Text();
    }
    const auto last = line.find_last_not_of(" \t");
    return line.substr(first, last - first + 1);
}

// Codes that must match the whole line.
const std::array<std::pair<const char*, ModemResult>, 7> kWholeLineCodes = {{
    {"OK", ModemResult::Ok},
    {"RING", ModemResult::Ring},
    {"NO CARRIER", ModemResult::NoCarrier},
    {"BUSY", ModemResult::Busy},
    {"NO DIALTONE", ModemResult::NoDialtone},
    {"NO ANSWER", ModemResult::NoAnswer},
    {"ERROR", ModemResult::Error},
}};

// "CONNECT" alone or followed by a blank and the connection's details.
bool IsConnectLine(const Text& line) {
    static const Text kConnect = "CONNECT";
    // A line shorter than the word fails here, so the index used below stays inside the text.
    if (line.compare(0, kConnect.size(), kConnect) != 0) {
        return false;
    }
    // "CONNECT 9600" passes; "CONNECTED" has an E at index 7 and gives None.
    return line.size() == kConnect.size() || line[kConnect.size()] == ' ' ||
           line[kConnect.size()] == '/';
}

}  // namespace

ModemResult ParseModemResultCode(const Text& line) {
    const Text trimmed = TrimBlanks(line);
    for (const auto& code : kWholeLineCodes) {
        if (trimmed == code.first) {
            return code.second;
        }
    }
    return IsConnectLine(trimmed) ? ModemResult::Connect : ModemResult::None;
}

bool IsFailedCallResult(ModemResult result) {
    switch (result) {
        case ModemResult::NoCarrier:
        case ModemResult::Busy:
        case ModemResult::NoDialtone:
        case ModemResult::NoAnswer:
        case ModemResult::Error:
            return true;
        // A value added to ModemResult counts as no failure until it is listed above.
        default:
            return false;
    }
}

void ModemLineSplitter::Feed(const std::uint8_t* data, std::size_t length,
                             std::vector<Text>& lines) {
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\r' || c == '\n') {
            // With CR LF the CR hands over the line and the LF finds m_partial empty, so no second
            // line appears.
            if (!m_overlong && !m_partial.empty()) {
                lines.push_back(m_partial);
            }
            m_partial.clear();
            m_overlong = false;
            continue;
        }
        if (m_overlong) {
            continue;
        }
        // 256 bytes followed by CR still make a line; a 257th byte discards them, and the flag
        // skips the rest up to the next CR or LF, so the tail cannot pass for a code.
        if (m_partial.size() == kMaxLineLength) {
            m_partial.clear();
            m_overlong = true;
            continue;
        }
        m_partial += c;
    }
}

void ModemLineSplitter::Reset() {
    m_partial.clear();
    m_overlong = false;
}
