// Finds link frames (10 01 ... 10 03, 0x10 doubled inside) at the head of received bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr::protocols {

enum class LinkScan {
    Nothing,  // nothing to take yet: empty, or a frame that has not fully arrived
    Foreign,  // the first length bytes are not part of a frame
    Frame,    // the first length bytes are one whole frame, head and tail included
};

struct LinkScanResult {
    LinkScan kind = LinkScan::Nothing;
    std::size_t length = 0;
};

// Why bytes were reported as foreign, counted per extractor.
struct LinkRejects {
    std::uint64_t noHead = 0;       // bytes in front of a head
    std::uint64_t brokenFrame = 0;  // a 0x10 inside a body followed by neither 0x10 nor 0x03
};

class LinkFrameExtractor {
public:
    // Looks at the head of data only; never reports more than length bytes.
    LinkScanResult Scan(const std::uint8_t* data, std::size_t length);
    const LinkRejects& Rejects() const { return m_rejects; }

private:
    LinkScanResult ReportForeignUpToHead(const std::uint8_t* data, std::size_t length);
    LinkRejects m_rejects;
};

}  // namespace qvr::protocols
