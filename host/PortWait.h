// Waiting for input on a port's descriptor, kept apart so that the one system header it
// needs stays in one file.
#pragma once

// Waits at most timeoutMs for input (or a hang-up) on descriptor; returns true when there is
// something to read. A descriptor of -1 just sleeps the time.
bool WaitForPortInput(int descriptor, int timeoutMs);
