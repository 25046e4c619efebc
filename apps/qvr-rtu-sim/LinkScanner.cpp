/*
 * Cuts a byte stream into frames and junk with a state machine that Step advances one byte at a
 * time. The state, m_frame and m_junk live on between Feed calls, so a frame may arrive in pieces
 * of whatever size. The bytes of a frame that breaks move to m_junk, and FlushJunk hands them out
 * before the next frame, which keeps the chunks in line order.
 */
#include "apps/qvr-rtu-sim/LinkScanner.h"

#include "link/ByteDoubling.h"
#include "link/LinkBytes.h"

namespace qvr::sim {

using link::kDle;
using link::kEtx;
using link::kSoh;

std::vector<ScannedChunk> LinkScanner::Feed(const std::uint8_t* data, std::size_t length) {
    std::vector<ScannedChunk> out;
    for (std::size_t i = 0; i < length; ++i) {
        Step(data[i], out);
    }
    FlushJunk(out);
    return out;
}

void LinkScanner::Reset() {
    // A 0x10 held back in kHuntDle exists only as the state, so it is put into the junk here to be
    // counted. Nothing is reported: the junk adds to the counter and is dropped.
    if (m_state == State::kHuntDle) {
        m_junk.push_back(kDle);
    }
    if (!m_frame.empty()) {
        BreakFrame();
    }
    m_state = State::kHunt;
    m_counters.junkBytes += m_junk.size();
    m_junk.clear();
}

void LinkScanner::Step(std::uint8_t byte, std::vector<ScannedChunk>& out) {
    switch (m_state) {
        case State::kHunt:
            if (byte == kDle) {
                m_state = State::kHuntDle;
            } else {
                m_junk.push_back(byte);
            }
            return;
        case State::kHuntDle:
            if (byte == kSoh) {
                StartFrame(out);
            } else if (byte != kDle) {
                m_junk.push_back(kDle);
                m_junk.push_back(byte);
                m_state = State::kHunt;
            } else {
                m_junk.push_back(kDle);  // 10 10 outside a frame: the second may start a head
            }
            return;
        case State::kBody:
            m_frame.push_back(byte);
            if (byte == kDle) {
                m_state = State::kBodyDle;
            } else if (m_frame.size() > kMaxFrameBytes) {
                BreakFrame();
                m_state = State::kHunt;
            }
            return;
        case State::kBodyDle:
            m_frame.push_back(byte);
            if (byte == kDle) {
                m_state = State::kBody;
            } else if (byte == kEtx) {
                FinishFrame(out);
            } else if (byte == kSoh) {
                // A new head inside a body: the frame before it was cut off.
                m_frame.resize(m_frame.size() - 2);
                // The 10 01 just cut off belongs to the new frame; StartFrame puts it back, after
                // reporting the broken frame as junk.
                BreakFrame();
                StartFrame(out);
            } else {
                BreakFrame();
                m_state = State::kHunt;
            }
            return;
    }
}

void LinkScanner::StartFrame(std::vector<ScannedChunk>& out) {
    FlushJunk(out);
    m_frame = {kDle, kSoh};
    m_state = State::kBody;
}

void LinkScanner::FinishFrame(std::vector<ScannedChunk>& out) {
    ScannedChunk chunk;
    chunk.kind = ScannedChunk::Kind::kFrame;
    // Skips two head bytes and two tail bytes: 10 01 41 10 03 has five, which leaves one. kBodyDle
    // is reached only after the head and a 0x10, so the size is at least 4 here.
    chunk.body = link::UndoubleFrameBody(m_frame.data() + 2, m_frame.size() - 4);
    chunk.raw = std::move(m_frame);
    out.push_back(std::move(chunk));
    m_frame.clear();
    ++m_counters.frames;
    m_state = State::kHunt;
}

void LinkScanner::BreakFrame() {
    m_junk.insert(m_junk.end(), m_frame.begin(), m_frame.end());
    m_frame.clear();
    ++m_counters.brokenFrames;
}

void LinkScanner::FlushJunk(std::vector<ScannedChunk>& out) {
    if (m_junk.empty()) {
        return;
    }
    m_counters.junkBytes += m_junk.size();
    ScannedChunk chunk;
    chunk.raw = std::move(m_junk);
    out.push_back(std::move(chunk));
    m_junk.clear();
}

}  // namespace qvr::sim
