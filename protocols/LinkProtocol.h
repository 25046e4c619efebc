// The reference protocol LINK: RTU frames 10 01 addr-lo addr-hi 2F payload 10 03 (0x10
// doubled in the body). A handled frame marks its RTU as in contact, tells the host that the
// RTU answered, logs the payload and acknowledges it with the single byte 0x06.
#pragma once

#include "LinkFrameExtractor.h"
#include "host/Protocol.h"
#include "host/Text.h"

class CQVRAcqThread;

namespace qvr::protocols {

// The name under which the host registers it.
constexpr char kLinkProtocolName[] = "LINK";

class LinkProtocol : public CProtocol {
public:
    explicit LinkProtocol(const CRTUDef* def) : CProtocol(def) {}

    // A payload of the parameter's low and high byte for a parameter >= 0; none for a
    // negative one (the host then drops the command).
    Text PrepareCommand(CExByteArray* payload, int param) override;
    Text DescribeCommand(CExByteArray* payload) override;
    int ExtractFrame(CExByteArray* input, CExByteArray* foreign, CExByteArray* frame) override;
    int ProcessFrame(CExByteArray* frame, CQVRAcqThread* channel) override;

    static CProtocol* Create(CRTUDef* def);
};

// What LINK's frame extraction has set aside as foreign on that channel so far, by reason; all
// zero before any. Counted over the channel's steps (Run); bytes left in the channel's buffer
// are looked at again on its next steps and count again. Any thread.
LinkRejects LinkRejectsOf(const CQVRAcqThread& channel);

// Registers LINK in the host's protocol registry.
void RegisterLinkProtocol();

// "0A 1B 2C": the bytes in upper-case hex, separated by spaces.
Text FormatHexBytes(const std::uint8_t* data, int length);

}  // namespace qvr::protocols
