/*
 * Names the commands a frame belongs to by building each candidate's frame anew and comparing it
 * byte for byte. The length bounds come first, since they cost no frame building or RTU lookup.
 * The pointers returned still belong to the list.
 */
#include "channels/CommandsOfFrame.h"

#include <algorithm>
#include <memory>

#include "host/RtuRecords.h"
#include "link/LinkFrame.h"

namespace qvr::runner {

namespace {

bool IsFrame(const link::FrameBytes& frame, const std::uint8_t* data, std::size_t length) {
    return frame.size() == length && std::equal(frame.begin(), frame.end(), data);
}

// Head, address, '/', payload and tail, each body byte doubled at most: a length outside
// these bounds is no frame of that payload, and nothing needs to be built to say so.
bool MayBeFrameOf(std::size_t payload, std::size_t phone, std::size_t length) {
    // One range covers both address forms. For a payload of 10 and a phone text of 11, it runs
    // from 4 + 1 + 10 + 2 = 17 to 4 + 2 * (1 + 10 + 11) = 48 bytes.
    constexpr std::size_t kHeadAndTail = 4;
    constexpr std::size_t kTwoByteAddress = 2;
    const std::size_t shortest = kHeadAndTail + 1 + payload + std::min(phone, kTwoByteAddress);
    const std::size_t longest = kHeadAndTail + 2 * (1 + payload + std::max(phone, kTwoByteAddress));
    return length >= shortest && length <= longest;
}

bool IsFrameOf(const CQVRCommand& c, const std::uint8_t* data, std::size_t length) {
    const std::uint8_t* payload = c.m_Payload.GetData();
    const auto size = static_cast<std::size_t>(std::max(0, c.m_Payload.GetSize()));
    if (!MayBeFrameOf(size, c.m_strPhoneNo.size(), length)) {
        return false;
    }
    if (IsFrame(link::BuildLinkFrame(link::TextAddress(c.m_strPhoneNo), payload, size), data,
                length)) {
        return true;
    }
    // The lookup hands over an object that is freed here. Without a definition for the RTU, only
    // the text form above can match.
    const std::unique_ptr<CRTUDef> def(CRTUDefRT::GetRTUDefRT(c.m_nRTUID));
    return def &&
           IsFrame(link::BuildLinkFrame(link::TwoByteAddress(def->m_nAddress), payload, size), data,
                   length);
}

}  // namespace

std::vector<CQVRCommand*> CommandsOfFrame(const PtrArray<CQVRCommand>& commands,
                                          const std::uint8_t* data, std::size_t length) {
    std::vector<CQVRCommand*> out;
    if (length == 0 || !data) {
        return out;
    }
    for (int i = 0; i < commands.GetSize(); ++i) {
        CQVRCommand* c = commands[i];
        // A command already sent is passed over, or a newer one alike in bytes would name it
        // again.
        if (c->m_nState != kCommandStateSent && IsFrameOf(*c, data, length)) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace qvr::runner
