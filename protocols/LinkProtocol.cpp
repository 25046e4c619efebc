#include "LinkProtocol.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "LinkFrameExtractor.h"
#include "host/AcqThread.h"
#include "host/AnswerNotice.h"
#include "host/ChannelIdentity.h"
#include "host/DateTime.h"
#include "host/RtuRecords.h"
#include "link/ByteDoubling.h"
#include "link/HexText.h"
#include "link/LinkBytes.h"

namespace qvr::protocols {

namespace {

constexpr std::uint8_t kAck = 0x06;
// Head and tail, two bytes each.
constexpr int kFrameOverhead = 4;
// Address (two bytes) and separator in front of the payload.
constexpr std::size_t kPayloadOffset = 3;

bool ServedBy(const CRTUDef& def, const CQVRAcqThread& channel) {
    return def.m_strCallSet.find(ChannelIdentity(channel.m_strType, channel.m_nPort)) != Text::npos;
}

// The body with 0x10 single again, or empty when the frame is not a whole link frame.
std::vector<std::uint8_t> BodyOf(const CExByteArray& frame) {
    const int n = frame.m_nSize;
    const std::uint8_t* d = frame.m_pData;
    if (n < kFrameOverhead || d[0] != link::kDle || d[1] != link::kSoh || d[n - 2] != link::kDle ||
        d[n - 1] != link::kEtx) {
        return {};
    }
    return link::UndoubleFrameBody(d + 2, static_cast<std::size_t>(n - kFrameOverhead));
}

// The one frame extractor of a channel, so that its reject counters add up over the steps.
class LinkChannelState : public ProtocolChannelState {
public:
    LinkScanResult Scan(const std::uint8_t* data, std::size_t length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_extractor.Scan(data, length);
    }
    LinkRejects Rejects() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_extractor.Rejects();
    }

private:
    mutable std::mutex m_mutex;  // the status table reads while the channel's thread scans
    LinkFrameExtractor m_extractor;
};

std::unique_ptr<ProtocolChannelState> MakeLinkChannelState() {
    return std::make_unique<LinkChannelState>();
}

// Scans with the extractor of the channel being stepped; outside a step nobody would read
// the counters, so a passing extractor does.
LinkScanResult ScanInput(const std::uint8_t* data, std::size_t length) {
    if (CQVRAcqThread* channel = CQVRAcqThread::SteppingChannel()) {
        ProtocolChannelState& kept =
            channel->KeepProtocolState(kLinkProtocolName, &MakeLinkChannelState);
        if (auto* state = dynamic_cast<LinkChannelState*>(&kept)) {
            return state->Scan(data, length);
        }
    }
    LinkFrameExtractor passing;
    return passing.Scan(data, length);
}

}  // namespace

Text FormatHexBytes(const std::uint8_t* data, int length) {
    return link::FormatHex(data, length > 0 ? static_cast<std::size_t>(length) : 0);
}

Text LinkProtocol::PrepareCommand(CExByteArray* payload, int param) {
    payload->RemoveAll();
    if (param < 0) {
        return "LINK command " + std::to_string(param) + " (no payload)";
    }
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(param & 0xFF),
                                   static_cast<std::uint8_t>((param >> 8) & 0xFF)};
    payload->Add(bytes, 2);
    return "LINK command " + std::to_string(param);
}

Text LinkProtocol::DescribeCommand(CExByteArray* payload) {
    return FormatHexBytes(payload->m_pData, payload->m_nSize);
}

int LinkProtocol::ExtractFrame(CExByteArray* input, CExByteArray* foreign, CExByteArray* frame) {
    const LinkScanResult r = ScanInput(input->m_pData, static_cast<std::size_t>(input->m_nSize));
    if (r.kind == LinkScan::Nothing) {
        return 0;
    }
    CExByteArray* out = r.kind == LinkScan::Foreign ? foreign : frame;
    out->Add(input->m_pData, static_cast<int>(r.length));
    return 1;
}

int LinkProtocol::ProcessFrame(CExByteArray* frame, CQVRAcqThread* channel) {
    const std::vector<std::uint8_t> body = BodyOf(*frame);
    if (body.size() < kPayloadOffset || body[2] != link::kSeparator) {
        return 0;
    }
    NotifyFrameReceived(*channel);

    const int address = body[0] | (body[1] << 8);
    std::unique_ptr<CRTUDef> def(CRTUDefRT::FindByAddress(address));
    // An RTU's state belongs to the thread of its own channel: a frame of an RTU that
    // another channel serves is not ours to handle.
    if (!def || !ServedBy(*def, *channel)) {
        return 0;
    }
    if (CRTUState* state = CRTUState::GetRTUState(def->m_nRTUID)) {
        state->m_tmLastContact = DateTime::Now();
    }
    NotifyRtuAnswered(*channel, def->m_nRTUID, body.data() + kPayloadOffset,
                      body.size() - kPayloadOffset);
    channel->ReportMsg(kLogRtu, def->m_nRTUID, kLogLevel,
                       FormatHexBytes(body.data() + kPayloadOffset,
                                      static_cast<int>(body.size() - kPayloadOffset)));
    channel->ReturnAck(&kAck, 1, def.get());
    return 1;
}

CProtocol* LinkProtocol::Create(CRTUDef* def) {
    return new (std::nothrow) LinkProtocol(def);
}

LinkRejects LinkRejectsOf(const CQVRAcqThread& channel) {
    const auto* state =
        dynamic_cast<const LinkChannelState*>(channel.FindProtocolState(kLinkProtocolName));
    return state ? state->Rejects() : LinkRejects{};
}

void RegisterLinkProtocol() {
    RegisterProtocol(kLinkProtocolName, &LinkProtocol::Create);
}

}  // namespace qvr::protocols
