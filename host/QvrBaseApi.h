// Export marker of the host framework library.
#pragma once

#if defined(_WIN32)
#if defined(QVRBASE_BUILDING)
#define QVRBASE_API __declspec(dllexport)
#else
#define QVRBASE_API __declspec(dllimport)
#endif
#else
#define QVRBASE_API __attribute__((visibility("default")))
#endif
