// TestGetData: feeds the receive buffer a fixed test frame, as if it had come from the port.
#include <cstddef>
#include <cstdint>

#include "channel/ReceiveBufferCap.h"
#include "host/DateTime.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

// The test frame, two upper-case hexadecimal digits a byte.
constexpr char kTestFrameText[] =
    "7E7E7E241110002A90770949540000000000F0FF7CFF4341F1FF00000000F2FF0000B64182024575";
constexpr std::size_t kTestFrameTextLength = sizeof(kTestFrameText) - 1;
constexpr std::size_t kTestBufferSize = 200;
static_assert(kTestFrameTextLength / 2 <= kTestBufferSize, "test frame fits the buffer");

const TimeSpan kTestInterval(0, 0, 0, 10);

// '0'-'9' give 0-9, 'A'-'F' give 10-15.
int HexDigitValue(char c) {
    int value = c - 48;
    if (value >= 10) {
        value -= 7;
    }
    return value;
}

std::size_t DecodeTestFrame(std::uint8_t* out) {
    const std::size_t count = kTestFrameTextLength / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const int high = HexDigitValue(kTestFrameText[2 * i]);
        const int low = HexDigitValue(kTestFrameText[2 * i + 1]);
        out[i] = static_cast<std::uint8_t>((high * 16 + low) & 0xFF);
    }
    return count;
}

}  // namespace

void CGPRS_SERIALAcq::TestGetData() {
    const DateTime now = DateTime::Now();
    if (now - m_tmLastTest < kTestInterval) {
        return;
    }
    m_tmLastTest = now;
    std::uint8_t buffer[kTestBufferSize] = {};
    const std::size_t count = DecodeTestFrame(buffer);
    // A step caps the buffer only after a receive that succeeded; while the port stays closed
    // or every read fails, test frames would pile up without end. Capping before the frame goes
    // in leaves a buffer that a step has just capped as it is, and keeps the buffer within the
    // cap plus one test frame on every path.
    qvr::channel::CapReceiveBuffer(m_RecvBuf);
    m_RecvBuf.Add(buffer, static_cast<int>(count));
}
