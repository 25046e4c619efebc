// A protocol that takes link frames (10 01 ... 10 03, 0x10 doubled inside) as the LINK
// protocol does, but does nothing with them beyond counting them and calling an optional
// hook: the benchmarks measure the channel, not a protocol's handling.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "host/Protocol.h"

namespace qvr::bench {

constexpr char kLinkLikeProtocolName[] = "LINKBENCH";

class LinkLikeProtocol : public CProtocol {
public:
    using FrameHook = std::function<void(const CExByteArray& frame, CQVRAcqThread& channel)>;

    int ExtractFrame(CExByteArray* input, CExByteArray* foreign, CExByteArray* frame) override;
    int ProcessFrame(CExByteArray* frame, CQVRAcqThread* channel) override;

    // Registers the protocol under kLinkLikeProtocolName. The hook, when set, is called for
    // every frame handled, on the channel's thread; it must be set before channels run.
    static void Register(FrameHook hook = {});
    // Frames handled since the start of the process, over all channels.
    static std::uint64_t FramesHandled();
};

}  // namespace qvr::bench
