#include "LinkFrameExtractor.h"

#include "link/LinkBytes.h"

namespace qvr::protocols {

using qvr::link::kDle;
using qvr::link::kEtx;
using qvr::link::kSoh;

namespace {

// Where the next frame head could start at or after from: a 10 01 pair, or a 10 as the last
// byte (its 01 may still be on the way); length when there is none.
std::size_t FindHeadCandidate(const std::uint8_t* data, std::size_t length, std::size_t from) {
    for (std::size_t i = from; i < length; ++i) {
        if (data[i] != kDle) {
            continue;
        }
        if (i + 1 == length || data[i + 1] == kSoh) {
            return i;
        }
    }
    return length;
}

}  // namespace

LinkScanResult LinkFrameExtractor::ReportForeignUpToHead(const std::uint8_t* data,
                                                         std::size_t length) {
    ++m_rejects.noHead;
    return {LinkScan::Foreign, FindHeadCandidate(data, length, 1)};
}

LinkScanResult LinkFrameExtractor::Scan(const std::uint8_t* data, std::size_t length) {
    enum class State { Head, HeadDle, Body, BodyDle };
    State state = State::Head;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = data[i];
        switch (state) {
            case State::Head:
                if (b != kDle) {
                    return ReportForeignUpToHead(data, length);
                }
                state = State::HeadDle;
                break;
            case State::HeadDle:
                if (b != kSoh) {
                    return ReportForeignUpToHead(data, length);
                }
                state = State::Body;
                break;
            case State::Body:
                if (b == kDle) {
                    state = State::BodyDle;
                }
                break;
            case State::BodyDle:
                if (b == kDle) {
                    state = State::Body;  // a doubled 0x10: one data byte
                } else if (b == kEtx) {
                    return {LinkScan::Frame, i + 1};
                } else {
                    // The frame broke off (a new head, or noise): what came before this
                    // 0x10 is foreign, and the scan starts again at it.
                    ++m_rejects.brokenFrame;
                    return {LinkScan::Foreign, i - 1};
                }
                break;
        }
    }
    return {};
}

}  // namespace qvr::protocols
