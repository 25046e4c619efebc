// The registry of channel types: what a plug-in registers in QVRLibInit, and how the host
// finds a type and makes channel objects of it.
#pragma once

#include "QvrBaseApi.h"
#include "Text.h"

class CQVRAcqThread;
class HostWindow;  // the host's window object; opaque to channels

// The host's generic procedure pointer, as factories are passed to Register.
using HostProc = void (*)();
using ChannelFactory = CQVRAcqThread* (*)(HostWindow* window);

class QVRBASE_API CChannelInfo {
public:
    Text m_strKey;  // channel type key, "GPRS_SERIAL"
    int m_nFlags = 0;
    Text m_strExtra;
    Text m_strDesc;  // shown to users (GBK)
    HostProc m_pfnFactory = nullptr;

    // Registering a key again replaces its entry.
    static void Register(const Text& key, int flags, const Text& extra, const Text& desc,
                         HostProc factory);
    // Removes the entry whose key equals key exactly; nothing when there is none.
    static void Unregister(const Text& key);

    static bool Find(const Text& key, CChannelInfo& out);
    static StringList Keys();
    // How many Register calls the registry has taken since the last Reset (for diagnostics).
    static int RegisterCalls();
    static void Reset();
    // A new channel object of that type made by its factory, or null when the type is not
    // registered or its factory returns null.
    static CQVRAcqThread* CreateChannel(const Text& key, HostWindow* window);
};
