// The smallest channel plug-in: a channel type ECHO_TEST whose channel says once that it
// started and then reads its port like any channel.
#include "host/AcqThread.h"
#include "host/ChannelInfo.h"
#include "host/HostSeams.h"

#if defined(_WIN32)
#define ECHO_API __declspec(dllexport)
#else
#define ECHO_API __attribute__((visibility("default")))
#endif

namespace {

constexpr char kTypeKey[] = "ECHO_TEST";

class CEchoAcq : public CQVRAcqThread {
public:
    bool Initialize() override {
        ReportMsg(kLogChannel, 0, kLogLevel, "echo channel built outside the tree is running");
        return true;
    }
};

CQVRAcqThread* CreateEcho(HostWindow* /*window*/) {
    return new CEchoAcq;
}

// Takes the type out of the registry when the library is unloaded.
struct Unregistration {
    ~Unregistration() { CChannelInfo::Unregister(kTypeKey); }
} g_unregistration;

}  // namespace

extern "C" ECHO_API void QVRLibInit() {
    CChannelInfo::Register(kTypeKey, 1, "", "echo test channel",
                           reinterpret_cast<HostProc>(&CreateEcho));
}
