// Waiting for input on a port's descriptor, kept apart so that the one system header it
// needs stays in one file.
#pragma once

// What ended a wait.
enum class WaitEnd {
    TimeUp,  // the time ran out (or a signal interrupted the wait)
    Input,   // the port has something to read, or hung up
    Woken,   // the wake descriptor was raised
};

// Waits at most timeoutMs (below 0: without limit), in one go, for input (or a hang-up) on
// portDescriptor or a raise of wakeDescriptor. Either descriptor may be -1; with neither it
// just sleeps the time (and returns at once when there is no limit: nothing could end it).
// A raised wake is reported, not taken: the caller clears it.
WaitEnd WaitForInputOrWake(int portDescriptor, int wakeDescriptor, int timeoutMs);
