/*
 * Scans a channel's input for link frames, then counts each one and hands it to a hook. Register
 * installs the hook and the factory that makes the protocol objects. Counter and hook are
 * process-wide, shared by the objects of all channels.
 */
#include "bench/support/LinkLikeProtocol.h"

#include <cstddef>
#include <utility>

#include "protocols/LinkFrameExtractor.h"

namespace qvr::bench {
namespace {

std::atomic<std::uint64_t> g_framesHandled{0};
LinkLikeProtocol::FrameHook g_hook;

CProtocol* CreateLinkLike(CRTUDef* /*def*/) {
    return new LinkLikeProtocol();
}

}  // namespace

// One call copies out one frame, and returns 0 when the scan finds nothing. The frame's bytes are
// not taken out of input here.
int LinkLikeProtocol::ExtractFrame(CExByteArray* input, CExByteArray* foreign,
                                   CExByteArray* frame) {
    qvr::protocols::LinkFrameExtractor extractor;
    const auto result =
        extractor.Scan(input->GetData(), static_cast<std::size_t>(input->GetSize()));
    if (result.kind == qvr::protocols::LinkScan::Nothing) {
        return 0;
    }
    CExByteArray* out = result.kind == qvr::protocols::LinkScan::Foreign ? foreign : frame;
    out->Add(input->GetData(), static_cast<int>(result.length));
    return 1;
}

int LinkLikeProtocol::ProcessFrame(CExByteArray* frame, CQVRAcqThread* channel) {
    g_framesHandled.fetch_add(1, std::memory_order_relaxed);
    if (g_hook) {
        g_hook(*frame, *channel);
    }
    return 1;
}

void LinkLikeProtocol::Register(FrameHook hook) {
    g_hook = std::move(hook);
    RegisterProtocol(kLinkLikeProtocolName, CreateLinkLike);
}

std::uint64_t LinkLikeProtocol::FramesHandled() {
    return g_framesHandled.load(std::memory_order_relaxed);
}

}  // namespace qvr::bench
