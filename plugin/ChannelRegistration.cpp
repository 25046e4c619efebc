// QVRLibInit: what the host calls after loading the library.
#include "host/ChannelInfo.h"
#include "plugin/ChannelTypeKey.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

// What the host's registry records with the type.
constexpr int kChannelTypeFlags = 1;
constexpr char kChannelTypeExtra[] = "";
// "GPRS转串口信道" (GPRS-to-serial-port channel)
constexpr char kChannelTypeDesc[] = "\x47\x50\x52\x53\xD7\xAA\xB4\xAE\xBF\xDA\xD0\xC5\xB5\xC0";

}  // namespace

extern "C" void QVRLibInit() {
    CChannelInfo::Register(kChannelTypeKey, kChannelTypeFlags, kChannelTypeExtra, kChannelTypeDesc,
                           reinterpret_cast<HostProc>(&CGPRS_SERIALAcq::CreateNew));
}
