/*
 * Models one RTU as pure state on the caller's clock: it does no I/O, and the writes it plans are
 * for the caller to carry out. OnFrame classifies a frame, ignores it if the RTU is asleep, and
 * otherwise extends the awake deadline, counts it and, for a command, plans a reply. The reply
 * counters also steer behaviour, since they decide which replies are dropped or garbled. The
 * deadline is an absolute time, so every call needs the same time scale.
 */
#include "apps/qvr-rtu-sim/SimulatedRtu.h"

#include <algorithm>
#include <utility>

#include "link/LinkBytes.h"
#include "link/LinkFrame.h"
#include "link/WakeupStream.h"

namespace qvr::sim {
namespace {

constexpr std::uint8_t kAckByte = 0x06;
constexpr std::uint8_t kGarbledMark = 0x7F;

// The payload after address and separator when body begins with them.
bool SplitAddressed(const Bytes& body, const Bytes& address, Bytes* payload) {
    // Leaves room for the address and the separator, so the reads below stay inside body. An empty
    // payload is accepted.
    if (body.size() < address.size() + 1) {
        return false;
    }
    if (!std::equal(address.begin(), address.end(), body.begin()) ||
        body[address.size()] != link::kSeparator) {
        return false;
    }
    if (payload != nullptr) {
        payload->assign(body.begin() + static_cast<long>(address.size()) + 1, body.end());
    }
    return true;
}

}  // namespace

SimulatedRtu::SimulatedRtu(RtuConfig config, double now)
    : m_config(std::move(config)),
      m_awakeUntil(m_config.startsAsleep ? now : now + m_config.awakeSecs) {}

// The wake-up stream is compared with raw, the other forms with body. A single 0x06 is an
// acknowledgement only behind the two-byte address; behind the text address it is a command.
FrameKind SimulatedRtu::Classify(const Bytes& raw, const Bytes& body, Bytes* payload) const {
    const Bytes text = link::TextAddress(m_config.phone);
    if (raw == link::BuildWakeupStream(text)) {
        return FrameKind::kWakeup;
    }
    if (SplitAddressed(body, text, payload)) {
        return FrameKind::kCommand;
    }
    Bytes own;
    if (!SplitAddressed(body, link::TwoByteAddress(m_config.address), &own)) {
        return FrameKind::kNotMine;
    }
    const bool ack = own.size() == 1 && own[0] == kAckByte;
    if (payload != nullptr) {
        *payload = std::move(own);
    }
    return ack ? FrameKind::kAck : FrameKind::kCommand;
}

bool SimulatedRtu::IsAwake(double now) const {
    return !m_config.sleeps || now < m_awakeUntil;
}

Reaction SimulatedRtu::OnFrame(const Bytes& raw, const Bytes& body, double now) {
    Reaction reaction;
    reaction.kind = Classify(raw, body, &reaction.payload);
    if (reaction.kind == FrameKind::kNotMine) {
        return reaction;
    }
    if (!IsAwake(now) && reaction.kind != FrameKind::kWakeup) {
        reaction.ignoredAsleep = true;
        ++m_counters.ignored;
        return reaction;
    }
    // Taken before Touch moves the deadline, which would hide that the RTU had been asleep.
    reaction.woke = !IsAwake(now);
    Touch(now);
    switch (reaction.kind) {
        case FrameKind::kWakeup:
            ++m_counters.wakeups;
            break;
        case FrameKind::kAck:
            ++m_counters.acks;
            break;
        case FrameKind::kCommand:
            ++m_counters.received;
            PlanReply(now, reaction);
            break;
        case FrameKind::kNotMine:
            break;
    }
    return reaction;
}

std::vector<TimedWrite> SimulatedRtu::OnDialConnected(double now) {
    ++m_counters.dials;
    Touch(now);
    if (!m_config.unsolicited) {
        return {};
    }
    ++m_counters.unsolicited;
    return {TimedWrite{0.0, ReplyFrame()}};
}

void SimulatedRtu::OnCallEnded(double now) {
    // Only ever brings the deadline forward: with 50 set and the call ending at 35, the RTU sleeps
    // from 35. One that never sleeps is unaffected.
    m_awakeUntil = std::min(m_awakeUntil, now);
}

void SimulatedRtu::Touch(double when) {
    // The maximum matters because PlanReply touches a future time. With awakeSecs 30, a command at
    // 10 with a 5 s delay sets 45, and a frame at 12 must not cut that to 42.
    m_awakeUntil = std::max(m_awakeUntil, when + m_config.awakeSecs);
}

Bytes SimulatedRtu::ReplyFrame() const {
    return link::BuildLinkFrame(link::TwoByteAddress(m_config.address), m_config.reply);
}

void SimulatedRtu::PlanReply(double now, Reaction& reaction) {
    // Every command taken so far has raised exactly one of these three counters, so the sum is
    // this reply's index. With drop 2 and garble 1, replies 0 and 1 are dropped, 2 is garbled and
    // 3 onwards are sent.
    const int replies = m_counters.answered + m_counters.dropped + m_counters.garbled;
    if (replies < m_config.drop) {
        ++m_counters.dropped;
        reaction.fate = ReplyFate::kDropped;
        return;
    }
    Bytes frame = ReplyFrame();
    if (replies < m_config.drop + m_config.garble) {
        ++m_counters.garbled;
        reaction.fate = ReplyFate::kGarbled;
        frame = GarbleFrame(frame);
    } else {
        ++m_counters.answered;
        reaction.fate = ReplyFate::kSent;
    }
    reaction.writes = SplitWrites(frame);
    for (TimedWrite& write : reaction.writes) {
        write.offsetSecs += m_config.delaySecs;
    }
    // Sending the reply is contact too: the RTU stays awake from then on.
    Touch(now + m_config.delaySecs);
}

std::vector<TimedWrite> SimulatedRtu::SplitWrites(const Bytes& frame) const {
    // At least one piece and at most one per byte, so no piece is empty. The clamp needs a frame
    // of at least one byte.
    const std::size_t pieces = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::max(1, m_config.split)), 1, frame.size());
    std::vector<TimedWrite> writes;
    std::size_t start = 0;
    for (std::size_t k = 0; k < pieces; ++k) {
        // Computed from the whole size so that rounding loses no byte: 10 bytes in 3 pieces end at
        // 3, 6 and 10.
        const std::size_t end = frame.size() * (k + 1) / pieces;
        writes.push_back(TimedWrite{static_cast<double>(k) * kSplitGapSecs,
                                    Bytes(frame.begin() + static_cast<long>(start),
                                          frame.begin() + static_cast<long>(end))});
        start = end;
    }
    return writes;
}

Bytes GarbleFrame(const Bytes& frame) {
    Bytes garbled = frame;
    // Below four bytes the two-byte head and tail would overlap, so the frame is returned
    // unchanged.
    if (garbled.size() >= 4) {
        garbled[1] = kGarbledMark;
        garbled.back() = kGarbledMark;
    }
    return garbled;
}

}  // namespace qvr::sim
