// Loading and unloading of the library: the extension module, its class record and the
// entry point that the platform calls with a reason code.
#include "host/ChannelInfo.h"
#include "host/RuntimeClass.h"
#include "plugin/ChannelTypeKey.h"
#include "plugin/GPRS_SERIALAcq.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace {

constexpr int kEntryFailed = 0;
constexpr int kEntryDone = 1;

ExtensionModule g_module;

// Enters the class record while the static data are initialised, before the entry point
// runs. It must stay ahead of the load hook below: statics of one file start in order.
KnownClassEntry g_channelClassEntry(g_module, &CGPRS_SERIALAcq::classCGPRS_SERIALAcq);

int AttachLibrary(void* moduleHandle) {
    if (!InitExtensionModule(g_module, moduleHandle)) {
        ReportModuleAttachFailed();
        return kEntryFailed;
    }
    LinkExtensionLibrary(g_module);
    return kEntryDone;
}

int DetachLibrary() {
    CChannelInfo::Unregister(kChannelTypeKey);
    // Also takes the class record out of the list of known classes.
    TermExtensionModule(g_module);
    return kEntryDone;
}

int LibraryEntry(void* moduleHandle, int reason) {
    switch (reason) {
        case kModuleProcessAttach:
            return AttachLibrary(moduleHandle);
        case kModuleProcessDetach:
            return DetachLibrary();
        default:
            return kEntryDone;
    }
}

#if !defined(_WIN32)

// The module handle: the base address at which the loader mapped this library.
void* OwnModuleHandle() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnModuleHandle), &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

// Drives the entry point from the library's load and unload. As on a loader that refuses a
// library whose attach failed, a failed attach is followed by no detach.
class LoadHook {
public:
    LoadHook() : m_attached(LibraryEntry(OwnModuleHandle(), kModuleProcessAttach) == kEntryDone) {}
    ~LoadHook() {
        if (m_attached) {
            LibraryEntry(OwnModuleHandle(), kModuleProcessDetach);
        }
    }
    LoadHook(const LoadHook&) = delete;
    LoadHook& operator=(const LoadHook&) = delete;

private:
    bool m_attached;
};

LoadHook g_loadHook;

#endif

}  // namespace

#if defined(_WIN32)
// The platform's entry point; its reason codes are the ones of ModuleReason.
extern "C" int __stdcall DllMain(void* moduleHandle, unsigned long reason, void* /*reserved*/) {
    return LibraryEntry(moduleHandle, static_cast<int>(reason));
}
#endif
