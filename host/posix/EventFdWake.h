// The wake of Linux, for WakeSignal and SocketWake alike: an eventfd, a counter that polls
// readable while non-zero, made at first use and kept in the atomic given.
#pragma once

#include <atomic>
#include <cstdint>

// The eventfd, made now if it is not yet; -1 (errno says why) when none can be made.
std::intptr_t EventFdWaitable(std::atomic<std::intptr_t>& waitable);
void RaiseEventFd(std::atomic<std::intptr_t>& waitable);
void ClearEventFd(std::atomic<std::intptr_t>& waitable);
void CloseEventFd(std::atomic<std::intptr_t>& waitable);
