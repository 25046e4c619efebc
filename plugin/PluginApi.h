// Export marker of the plug-in. The library is built with hidden visibility: only what is
// marked here (the channel class and QVRLibInit) is exported.
#pragma once

#if defined(_WIN32)
#define QVR_PLUGIN_API __declspec(dllexport)
#else
#define QVR_PLUGIN_API __attribute__((visibility("default")))
#endif
