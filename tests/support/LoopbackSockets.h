// TCP sockets on 127.0.0.1 for waits on a client's socket: the near end a client as a network
// library holds it (non-blocking, its socket given as an int), the far end the peer the test
// plays. The near end connects to a listener of the test's own, or to a port that a bound
// socket holds without listening, where the connection is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class LoopbackSockets {
public:
    LoopbackSockets();
    ~LoopbackSockets();
    LoopbackSockets(const LoopbackSockets&) = delete;
    LoopbackSockets& operator=(const LoopbackSockets&) = delete;

    // Starts the near end's connect, to the listener or to the refusing port; false when the
    // system refused at once.
    bool StartConnect(bool refused = false);
    // Takes the near end's connection as the far end. False when none came.
    bool Accept();
    // Both: a connection whose far end is taken.
    bool Connected() { return StartConnect() && Accept(); }

    int Near() const;
    // Sends from the far end; true when all of it went.
    bool SendFar(const std::string& bytes);
    // Reads at most atMost bytes that have come to the near end, without waiting: how many.
    std::size_t ReadNear(std::size_t atMost);
    void CloseFar();

private:
    std::intptr_t m_listener = -1;
    std::intptr_t m_refusing = -1;
    std::intptr_t m_near = -1;
    std::intptr_t m_far = -1;
};
