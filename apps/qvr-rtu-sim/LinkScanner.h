// Picks link frames (10 01 ... 10 03, 0x10 doubled inside) out of the bytes that arrive on
// the simulated line, whatever the pieces they arrive in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "apps/qvr-rtu-sim/HexText.h"

namespace qvr::sim {

struct ScannedChunk {
    enum class Kind { kFrame, kJunk };
    Kind kind = Kind::kJunk;
    Bytes raw;   // the bytes as they stood on the line, head and tail included for a frame
    Bytes body;  // frames only: address, '/', payload, with the doubling undone
};

struct ScanCounters {
    std::size_t frames = 0;
    std::size_t junkBytes = 0;     // bytes outside any frame, broken frames included
    std::size_t brokenFrames = 0;  // a head whose frame ended in a bad escape or grew too long
};

class LinkScanner {
public:
    // A body longer than this cannot come from the channel; the frame is given up so that
    // noise without a tail does not grow the buffer without bound.
    static constexpr std::size_t kMaxFrameBytes = 4096;

    // The frames completed by these bytes and the junk in front of them, in line order.
    // Junk is reported when a head begins or at the end of the bytes given; a lone 0x10 at
    // the end is kept back, since it may be the start of a head.
    std::vector<ScannedChunk> Feed(const std::uint8_t* data, std::size_t length);

    // Forgets a frame under way (the line went away).
    void Reset();

    const ScanCounters& Counters() const { return m_counters; }

private:
    enum class State { kHunt, kHuntDle, kBody, kBodyDle };

    void Step(std::uint8_t byte, std::vector<ScannedChunk>& out);
    void StartFrame(std::vector<ScannedChunk>& out);
    void FinishFrame(std::vector<ScannedChunk>& out);
    void BreakFrame();
    void FlushJunk(std::vector<ScannedChunk>& out);

    State m_state = State::kHunt;
    Bytes m_frame;
    Bytes m_junk;
    ScanCounters m_counters;
};

}  // namespace qvr::sim
