// The channel loop's wait: input on a port or a raise of a wake, whichever comes first. Each
// system defines it in its own directory (poll on POSIX, WaitForMultipleObjects on Windows); the
// waitables are what ISerialPort::InputWaitable and WakeSignal::Waitable give. A loop that
// serves sockets or pipes instead takes the same WakeSignal's waitable into a wait of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "QvrBaseApi.h"

// What ended a wait.
enum class WaitEnd {
    TimeUp,  // the time ran out (or a signal interrupted the wait)
    Input,   // the port has something to read, or hung up
    Woken,   // the wake was raised
};

// Waits at most timeoutMs (below 0: without limit), in one go, for input (or a hang-up) on
// portWaitable or a raise of wakeWaitable. Either may be -1; with neither it just sleeps the
// time (and returns at once when there is no limit: nothing could end it). A raised wake is
// reported, not taken: the caller clears it.
QVRBASE_API WaitEnd WaitForInputOrWake(std::intptr_t portWaitable, std::intptr_t wakeWaitable,
                                       int timeoutMs);

// Waits at most timeoutMs (0 or more) for input on any of the waitables; with none it sleeps
// the time. True when input came.
QVRBASE_API bool WaitForAnyInput(const std::vector<std::intptr_t>& waitables, int timeoutMs);
