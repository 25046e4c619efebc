// The runner's one consumer of port events: what it prints, what it publishes and what it
// counts, for a channel's own port and for a modem port of the relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/ChannelStatus.h"
#include "channels/PortEventLog.h"
#include "events/EventBus.h"
#include "host/AcqThread.h"
#include "tests/support/FakeClock.h"

using namespace qvr::runner;

namespace {

// One port event and what must follow from it in three places: the line on stderr, the event on
// the bus and the counters of the channel's status. The last two fields are running values, so the
// rows depend on their order. Not present makes 1 outage, opened ends it and leaves 1, lost makes
// 2, reopened ends that, and held elsewhere makes 3, which stays open through the remaining rows.
struct TellCase {
    const char* what;
    PortEvent::Kind kind;
    PortEvent::Of of;
    bool watched;        // the channel's status is known to the log
    const char* device;  // of the event
    const char* reason;  // of the event
    const char* line;    // the runner's line after "YYYY-MM-DD HH:MM:SS qvrhost: "
    const char* json;    // the port event published; null: none
    std::uint64_t outagesAfter;
    bool inOutageAfter;
};

constexpr PortEvent::Of kChannelPort = PortEvent::Of::ChannelPort;
constexpr PortEvent::Of kModemPort = PortEvent::Of::ModemPort;
using Kind = PortEvent::Kind;

// Joined from adjacent string literals, so both arguments must be literals themselves. The tail
// brings its own leading comma, and an empty one leaves the "reason" key out altogether. Channel,
// port, device and time are fixed here and have to match what the test below sends. Both a missing
// port and one held elsewhere are published as "unavailable", though their lines differ.
#define QVR_PORT_JSON(state, tail)                                             \
    R"({"event":"port","time":"2024-05-01 12:00:00","channel":"ch","port":3,)" \
    R"("device":"/dev/a","state":")" state R"(")" tail "}"

// In order, through one log: the counters run on from case to case.
const TellCase kCases[] = {
    {"channel port not present", Kind::NotPresent, kChannelPort, true, "/dev/a", "no such device",
     "port 3 (/dev/a) of channel ch not present: no such device",
     QVR_PORT_JSON("unavailable", R"(,"reason":"no such device")"), 1, true},
    {"channel port opened", Kind::Opened, kChannelPort, true, "/dev/a", "",
     "port 3 (/dev/a) of channel ch opened", QVR_PORT_JSON("opened", ""), 1, false},
    {"channel port lost", Kind::Lost, kChannelPort, true, "/dev/a", "device gone",
     "port 3 (/dev/a) of channel ch lost: device gone",
     QVR_PORT_JSON("lost", R"(,"reason":"device gone")"), 2, true},
    {"channel port reopened", Kind::Reopened, kChannelPort, true, "/dev/a", "",
     "port 3 (/dev/a) of channel ch reopened", QVR_PORT_JSON("reopened", ""), 2, false},
    {"channel port held elsewhere", Kind::Unavailable, kChannelPort, true, "/dev/a",
     "held by another program",
     "port 3 (/dev/a) of channel ch cannot be opened: held by another program",
     QVR_PORT_JSON("unavailable", R"(,"reason":"held by another program")"), 3, true},
    {"port of a channel not watched", Kind::Lost, kChannelPort, false, "/dev/a", "device gone",
     "port 3 (/dev/a) lost: device gone",
     R"({"event":"port","time":"2024-05-01 12:00:00","channel":"","port":3,)"
     R"("device":"/dev/a","state":"lost","reason":"device gone"})",
     3, true},
    // A modem port is no channel's: a line alone, and the channel's counters stay as they are.
    {"modem port not present", Kind::NotPresent, kModemPort, false, "/dev/m", "no such device",
     "modem port 3 (/dev/m) not present: no such device", nullptr, 3, true},
    {"modem port opened", Kind::Opened, kModemPort, false, "/dev/m", "",
     "modem port 3 (/dev/m) opened", nullptr, 3, true},
    {"modem port lost", Kind::Lost, kModemPort, false, "/dev/m", "device gone",
     "modem port 3 (/dev/m) lost: device gone", nullptr, 3, true},
    {"modem port reopened", Kind::Reopened, kModemPort, false, "/dev/m", "",
     "modem port 3 (/dev/m) reopened", nullptr, 3, true},
    {"modem port held elsewhere", Kind::Unavailable, kModemPort, false, "/dev/m",
     "held by another program", "modem port 3 (/dev/m) cannot be opened: held by another program",
     nullptr, 3, true},
};

TEST(PortEventLog, TellsEachOutageOfEitherKindOfPortAsItsLineAndEvent) {
    InstalledFakeClock clock;
    EventBus bus;
    // Subscribed before the first report, and to port events only, so that each case finds just
    // what it published itself.
    auto published = bus.Subscribe(static_cast<EventKinds>(EventKind::Port));
    CQVRAcqThread channel;
    // Never passed to Watch, so the log has no status for it: its line names no channel, its JSON
    // has an empty channel name, and the counters of "ch" must not move.
    CQVRAcqThread unwatched;
    ChannelStatus status;
    status.name = "ch";
    PortEventLog log(&bus);
    log.Watch(channel, status);

    for (const TellCase& c : kCases) {
        PortEvent event;
        event.kind = c.kind;
        event.of = c.of;
        // For a modem port the channel stays as PortEvent sets it by default, so the watched flag
        // has no meaning in those rows.
        if (c.of == kChannelPort) {
            event.channel = c.watched ? &channel : &unwatched;
        }
        event.port = 3;
        event.device = c.device;
        event.reason = c.reason;
        testing::internal::CaptureStderr();
        log.Report(event);
        const std::string out = testing::internal::GetCapturedStderr();
        // The stamp and its space take 20 characters; shorter output would make substr throw
        // instead of failing with the name of the case.
        ASSERT_GE(out.size(), 20u) << c.what;
        EXPECT_EQ(out.substr(20), std::string("qvrhost: ") + c.line + "\n") << c.what;

        // Taken after every case, with room for more than the one event expected, so a surplus
        // event is seen at once and not carried into the next case.
        const std::vector<EventPtr> events = published->Take(10);
        if (c.json) {
            ASSERT_EQ(events.size(), 1u) << c.what;
            EXPECT_EQ(events[0]->json, c.json) << c.what;
        } else {
            EXPECT_TRUE(events.empty()) << c.what;
        }
        // Checked even where nothing should change, which is how the modem port rows show that
        // they leave the channel alone.
        EXPECT_EQ(status.outages.load(), c.outagesAfter) << c.what;
        EXPECT_EQ(status.inOutage.load(), c.inOutageAfter) << c.what;
    }
    // The clock stands still throughout, so the time of the last outage equals the present time,
    // in seconds.
    EXPECT_EQ(status.lastOutage.load(), clock.Now().SecondsSinceZero());
}

}  // namespace
