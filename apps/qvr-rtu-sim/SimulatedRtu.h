// One simulated RTU: whether it is awake, what it makes of a frame addressed to it and what
// it answers, on a clock the caller passes in (seconds on any steady scale).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/HexText.h"

namespace qvr::sim {

enum class DialAnswer { kConnect, kBusy, kNoCarrier };

struct RtuConfig {
    int id = 0;
    std::uint16_t address = 0;  // the two-byte address, sent low byte first
    std::string phone;          // the text address and the number the modem dials
    bool sleeps = false;        // falls asleep awakeSecs after its last contact
    bool startsAsleep = false;
    // Longer than a dial-mode channel's fixed 22 s connection wait, so that an RTU woken by a
    // dial that connects is still awake when the channel's frame comes.
    double awakeSecs = 30.0;
    double delaySecs = 0.0;   // from the command frame to the reply
    Bytes reply{0x4F, 0x4B};  // "OK"
    int drop = 0;             // the first drop replies are not sent
    int garble = 0;           // the garble replies after those go out garbled
    int split = 1;            // each reply goes out in this many writes
    DialAnswer dial = DialAnswer::kConnect;
    bool unsolicited = false;  // sends a frame as soon as a dial connects it
};

// What a frame on the line is to this RTU.
enum class FrameKind { kNotMine, kWakeup, kCommand, kAck };

// One write of a reply, offset seconds after the frame that asked for it.
struct TimedWrite {
    double offsetSecs = 0.0;
    Bytes bytes;
};

enum class ReplyFate { kNone, kSent, kDropped, kGarbled };

struct Reaction {
    FrameKind kind = FrameKind::kNotMine;
    bool ignoredAsleep = false;  // addressed to it, but it was asleep
    bool woke = false;           // this frame woke it up
    Bytes payload;               // command and ack frames: the payload
    ReplyFate fate = ReplyFate::kNone;
    std::vector<TimedWrite> writes;  // empty unless a reply goes out
};

struct RtuCounters {
    int received = 0;  // command frames taken while awake
    int answered = 0;  // good replies sent
    int dropped = 0;
    int garbled = 0;
    int acks = 0;
    int wakeups = 0;  // wake-up streams seen (asleep or awake)
    int ignored = 0;  // frames for it that came while it slept
    int dials = 0;    // calls the modem connected
    int unsolicited = 0;
};

class SimulatedRtu {
public:
    // Gap between the writes of a split reply, long enough for the other end to see each
    // piece in a read of its own.
    static constexpr double kSplitGapSecs = 0.05;

    SimulatedRtu(RtuConfig config, double now);

    const RtuConfig& Config() const { return m_config; }
    const RtuCounters& Counters() const { return m_counters; }

    // What body (address, '/', payload, doubling undone) and raw (the frame as on the line)
    // mean for this RTU, without acting on it.
    FrameKind Classify(const Bytes& raw, const Bytes& body, Bytes* payload) const;

    // Acts on a frame at time now: wakes up, counts, and plans the reply.
    Reaction OnFrame(const Bytes& raw, const Bytes& body, double now);

    // A dial of its number connected at time now; the result holds the unsolicited frame
    // when it sends one, else nothing.
    std::vector<TimedWrite> OnDialConnected(double now);

    // The call that connected it ended: a sleeping kind of RTU no longer hears the line.
    void OnCallEnded(double now);

    bool IsAwake(double now) const;

private:
    void Touch(double when);
    Bytes ReplyFrame() const;
    void PlanReply(double now, Reaction& reaction);
    std::vector<TimedWrite> SplitWrites(const Bytes& frame) const;

    RtuConfig m_config;
    double m_awakeUntil;
    RtuCounters m_counters;
};

// The reply frame with its head and tail broken (10 01 -> 10 7F, 10 03 -> 10 7F), so that no
// receiver takes it for a frame.
Bytes GarbleFrame(const Bytes& frame);

}  // namespace qvr::sim
