// The event bus: each subscriber gets the kinds it asked for, in order, from a bounded queue
// that tells once, in the right place, how many events it had to drop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "events/EventBus.h"
#include "events/RunnerEvent.h"
#include "ledger/CommandLedger.h"
#include "ledger/OutcomeEvent.h"
#include "tests/support/FakeClock.h"

using namespace qvr::runner;

namespace {

// Checks the bus with small log events whose text carries a number, so that a whole queue reads as
// a list of ints: Log builds an event, Publish offers it to the subscriptions, Take empties a
// queue, and Numbers turns the result back into ints, with a lost notice as a negative count. The
// RunnerEvent tests leave the bus out and compare the events' JSON lines and plain fields. They
// install the fake clock before building any event, because the expected lines contain fixed
// times.
constexpr EventKinds Bit(EventKind k) {
    return static_cast<EventKinds>(k);
}

// The prefix "line " is five characters long and Number cuts off exactly that many, so the two
// must change together.
EventPtr Log(int n) {
    return MakeLogEvent("direct", "direct", 0, "line " + std::to_string(n));
}

// "line 3" -> 3; lost -> -count.
int Number(const EventPtr& e) {
    const auto j = nlohmann::json::parse(e->json);
    // The kind has to be looked at first: a lost notice has a count but no text, and at("text")
    // would throw on it. The logs here are numbered from 0 up, so a negative number can only be a
    // notice.
    if (e->kind == EventKind::Lost) {
        return -j.at("count").get<int>();
    }
    return std::stoi(j.at("text").get<std::string>().substr(5));
}

// Keeps the order of the events, so the position of a negative number shows where in the queue the
// notice stood.
std::vector<int> Numbers(const std::vector<EventPtr>& events) {
    std::vector<int> out;
    for (const EventPtr& e : events) {
        out.push_back(Number(e));
    }
    return out;
}

TEST(EventBus, EachSubscriberGetsItsKindsInOrder) {
    EventBus bus;
    auto logs = bus.Subscribe(Bit(EventKind::Log));
    auto frames = bus.Subscribe(Bit(EventKind::Frame) | Bit(EventKind::Outcome));
    const std::uint8_t payload[] = {0x4F, 0x4B};
    bus.Publish(Log(1));
    // The frame goes between two logs, so each queue has to skip something the other takes.
    bus.Publish(MakeFrameEvent("direct", 7, payload, 2));
    bus.Publish(Log(2));
    EXPECT_EQ(Numbers(logs->Take(10)), (std::vector<int>{1, 2}));
    const auto f = frames->Take(10);
    // An ASSERT, since the checks after it index into the vector.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->kind, EventKind::Frame);
    EXPECT_EQ(f[0]->rtu, 7);
    bus.Unsubscribe(logs);
    bus.Publish(Log(3));
    // The handle outlives the unsubscribing and can still be asked; log 3 simply never reached its
    // queue.
    EXPECT_TRUE(logs->Take(10).empty()) << "nothing after unsubscribing";
    EXPECT_EQ(bus.Subscribers(), 1u);
}

// A publisher asks Wants before it builds an event: it must say yes for every kind some
// subscription takes, at once after Subscribe returns, and no once the last one is gone.
TEST(EventBus, WantsIsTheKindsOfTheSubscriptionsThereAre) {
    EventBus bus;
    // wanted() asks about these kinds and no others, so a kind left out of this list goes
    // unchecked.
    const EventKind kinds[] = {EventKind::Outcome, EventKind::Frame, EventKind::Port,
                               EventKind::Dial, EventKind::Log};
    // Gathers the kinds the bus says yes to into one mask, so a single comparison catches a wrong
    // yes as well as a wrong no. With only a log subscription the mask must equal the Log bit; a
    // stray yes for Port would add a bit and fail.
    const auto wanted = [&] {
        EventKinds w = 0;
        for (const EventKind k : kinds) {
            w |= bus.Wants(k) ? Bit(k) : 0;
        }
        return w;
    };
    EXPECT_EQ(wanted(), 0u);
    auto logs = bus.Subscribe(Bit(EventKind::Log));
    EXPECT_EQ(wanted(), Bit(EventKind::Log));
    auto frames = bus.Subscribe(Bit(EventKind::Frame) | Bit(EventKind::Outcome));
    // Overlaps with the first subscription on Log, so removing either one must not take the Log
    // bit away while the other remains.
    auto moreLogs = bus.Subscribe(Bit(EventKind::Log) | Bit(EventKind::Port));
    EXPECT_EQ(wanted(), Bit(EventKind::Log) | Bit(EventKind::Frame) | Bit(EventKind::Outcome) |
                            Bit(EventKind::Port));
    bus.Unsubscribe(logs);
    EXPECT_EQ(wanted(), Bit(EventKind::Log) | Bit(EventKind::Frame) | Bit(EventKind::Outcome) |
                            Bit(EventKind::Port))
        << "another subscription still takes the logs";
    bus.Unsubscribe(moreLogs);
    EXPECT_EQ(wanted(), Bit(EventKind::Frame) | Bit(EventKind::Outcome));
    bus.Unsubscribe(frames);
    EXPECT_EQ(wanted(), 0u);

    // Events published while nobody wanted them are gone; a new subscription gets what follows.
    bus.Publish(Log(1));
    auto late = bus.Subscribe(Bit(EventKind::Log));
    EXPECT_TRUE(bus.Wants(EventKind::Log));
    bus.Publish(Log(2));
    EXPECT_EQ(Numbers(late->Take(10)), (std::vector<int>{2}));
}

TEST(EventBus, AFullQueueDropsAndTellsTheCountOnceWhereTheEventsWentMissing) {
    EventBus bus;
    // With room for 3, events 1 to 3 stay and 4 to 10 are dropped: a full queue turns away the new
    // event and keeps the old ones.
    auto slow = bus.Subscribe(Bit(EventKind::Log), 3);
    for (int n = 1; n <= 10; ++n) {
        bus.Publish(Log(n));
    }
    EXPECT_EQ(slow->PendingLost(), 7u);
    // Caught up: the three it kept, then the count.
    EXPECT_EQ(Numbers(slow->Take(100)), (std::vector<int>{1, 2, 3, -7}));
    EXPECT_TRUE(slow->Take(100).empty()) << "the count is told once";

    for (int n = 11; n <= 15; ++n) {
        bus.Publish(Log(n));  // 11-13 kept, 14-15 dropped
    }
    // Taking one leaves 12 and 13 queued and one place free. The count of 2 is not told yet,
    // because the events before the gap have not all been taken.
    EXPECT_EQ(Numbers(slow->Take(1)), (std::vector<int>{11}));
    bus.Publish(Log(16));  // there is room again: the count goes in before it
    // The notice stands between 13 and 16, where 14 and 15 would have been. Four events come out
    // of a queue bounded at 3, so the notice did not cost 16 its place.
    EXPECT_EQ(Numbers(slow->Take(100)), (std::vector<int>{12, 13, -2, 16}));
}

TEST(EventBus, AFastSubscriberLosesNothingBesideASlowOne) {
    EventBus bus;
    // Nobody takes from this queue until the publishing is over, and both happen on one thread, so
    // a Publish that waited for room would hang here.
    auto slow = bus.Subscribe(Bit(EventKind::Log), 10);
    auto fast = bus.Subscribe(Bit(EventKind::Log), 10000);
    for (int n = 1; n <= 5000; ++n) {
        bus.Publish(Log(n));
    }
    const auto all = fast->Take(100000);
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(Number(all.front()), 1);
    EXPECT_EQ(Number(all.back()), 5000);
    const auto kept = Numbers(slow->Take(100));
    // The 10 kept events and one notice make 11, and 5000 - 10 = 4990 were dropped.
    EXPECT_EQ(kept.size(), 11u);
    EXPECT_EQ(kept.back(), -4990);
}

TEST(EventBus, TheNoticeComesWhenAnEventArrivesInAnEmptyQueueAndWaitForWakes) {
    EventBus bus;
    std::atomic<int> notices{0};
    auto s = bus.Subscribe(Bit(EventKind::Log), 100, [&] { ++notices; });
    bus.Publish(Log(1));
    bus.Publish(Log(2));
    // Event 1 found the queue empty and gave the notice; event 2 found event 1 still waiting and
    // gave none.
    EXPECT_EQ(notices.load(), 1) << "not once per event";
    // Emptying the queue is what lets the next event give a notice again.
    s->Take(10);
    bus.Publish(Log(3));
    EXPECT_EQ(notices.load(), 2);
    // Empties the queue once more, so that the wait of zero milliseconds has nothing to find and
    // returns false.
    s->Take(10);

    EXPECT_FALSE(s->WaitFor(std::chrono::milliseconds(0)));
    std::thread publisher([&] {
        // The delay gives the main thread time to be inside WaitFor when the event arrives. The
        // checks hold in either order; only the waking would go untried.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bus.Publish(Log(4));
    });
    // Ten seconds is a ceiling, not the expected time. WaitFor only reports that something is
    // there: event 4 is still in the queue for the Take below.
    EXPECT_TRUE(s->WaitFor(std::chrono::seconds(10)));
    publisher.join();
    EXPECT_EQ(Numbers(s->Take(10)), (std::vector<int>{4}));
}

TEST(EventBus, PublishersOnManyThreadsLoseNothingThatFits) {
    EventBus bus;
    // The bound is far above the 8 * 1000 events published, so no drop is excusable.
    auto s = bus.Subscribe(Bit(EventKind::Log), 100000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, since t changes while the threads run; the bus
        // is shared by reference and outlives them because they are joined below.
        threads.emplace_back([&bus, t] {
            for (int n = 0; n < 1000; ++n) {
                // Packs thread and position into one number: thread 3 at n = 42 publishes 3042,
                // which the check splits into 3042 / 1000 = 3 and 3042 % 1000 = 42.
                bus.Publish(Log(t * 1000 + n));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::vector<int> got = Numbers(s->Take(100000));
    ASSERT_EQ(got.size(), 8000u);
    // Each thread's events stay in its own order.
    std::vector<int> last(8, -1);
    // Threads may interleave freely, but within one thread the numbers must rise; last starts at
    // -1 so that position 0 passes. With 8000 events in all, strict rising also means that no
    // number came twice or went missing.
    for (int n : got) {
        EXPECT_GT(n % 1000, last[static_cast<std::size_t>(n / 1000)]);
        last[static_cast<std::size_t>(n / 1000)] = n % 1000;
    }
}

TEST(RunnerEvent, EventsAreOneLineOfJsonWithTheirFields) {
    InstalledFakeClock clock;
    LedgerEntry e;
    e.id = 12;
    e.rtu = 7;
    e.channel = "direct";
    e.source = "configuration";
    e.queued = true;
    // This time appears in the line as "due", sentAt as "sent" and settledAt as "answered"; the
    // different offsets of 0, 6 and 7 seconds would show a mix-up.
    e.queuedAt = clock.Now();
    e.everSent = true;
    e.sentAt = clock.Now() + TimeSpan(6);
    e.outcome = CommandOutcome::Answered;
    e.settledAt = clock.Now() + TimeSpan(7);
    e.sendCount = 1;
    // Copied once the other fields are set, so the two outcomes differ only in ref and source.
    // Without a ref the line says null.
    LedgerEntry withRef = e;
    withRef.ref = "job-1";
    withRef.source = "broker mqtt://hub:1883";
    const std::uint8_t payload[] = {0x10, 0x4F};
    struct Case {
        EventPtr event;
        const char* json;
    };
    // The cases pin down what is left out: "late" appears only when true, an empty reason drops
    // its key, while a frame that answers nothing keeps "answers" as null. In the log case the
    // newline is escaped, which keeps the event on one line, and the byte 0xFF, not valid UTF-8,
    // is replaced.
    const Case cases[] = {
        {MakeOutcomeEvent(e),
         R"({"event":"outcome","time":"2024-05-01 12:00:00","id":12,"ref":null,"rtu":7,)"
         R"("channel":"direct","outcome":"answered","attempts":1,"failures":0,)"
         R"("source":"configuration","due":"2024-05-01 12:00:00","sent":"2024-05-01 12:00:06",)"
         R"("answered":"2024-05-01 12:00:07"})"},
        {MakeOutcomeEvent(withRef),
         R"({"event":"outcome","time":"2024-05-01 12:00:00","id":12,"ref":"job-1","rtu":7,)"
         R"("channel":"direct","outcome":"answered","attempts":1,"failures":0,)"
         R"("source":"broker mqtt://hub:1883","due":"2024-05-01 12:00:00",)"
         R"("sent":"2024-05-01 12:00:06","answered":"2024-05-01 12:00:07"})"},
        {MakeFrameEvent("direct", 7, payload, 2),
         R"({"event":"frame","time":"2024-05-01 12:00:00","channel":"direct","rtu":7,)"
         R"("payload":"10 4F","answers":null})"},
        {MakeFrameEvent("direct", 7, payload, 2, 12),
         R"({"event":"frame","time":"2024-05-01 12:00:00","channel":"direct","rtu":7,)"
         R"("payload":"10 4F","answers":12})"},
        {MakeFrameEvent("direct", 7, payload, 2, 5, true),
         R"({"event":"frame","time":"2024-05-01 12:00:00","channel":"direct","rtu":7,)"
         R"("payload":"10 4F","answers":5,"late":true})"},
        {MakePortEvent("direct", 1, "/dev/ttyUSB0", "lost", "device gone"),
         R"({"event":"port","time":"2024-05-01 12:00:00","channel":"direct","port":1,)"
         R"("device":"/dev/ttyUSB0","state":"lost","reason":"device gone"})"},
        {MakePortEvent("direct", 1, "/dev/ttyUSB0", "reopened", ""),
         R"({"event":"port","time":"2024-05-01 12:00:00","channel":"direct","port":1,)"
         R"("device":"/dev/ttyUSB0","state":"reopened"})"},
        {MakeDialTextEvent("dial", 3, "ATDT77"),
         R"({"event":"dial","time":"2024-05-01 12:00:00","channel":"dial","port":3,)"
         R"("text":"ATDT77"})"},
        {MakeDialResultEvent("dial", 3, "CONNECT 9600"),
         R"({"event":"dial","time":"2024-05-01 12:00:00","channel":"dial","port":3,)"
         R"("result":"CONNECT 9600"})"},
        {MakeLogEvent("direct", "RTU 7", 7, "a\nb\xFF"),
         R"({"event":"log","time":"2024-05-01 12:00:00","source":"RTU 7","rtu":7,)"
         R"("channel":"direct","text":"a\nb)"
         "\xEF\xBF\xBD"
         R"("})"},  // U+FFFD
        {MakeLostEvent(17), R"({"event":"lost","count":17})"},
    };
    for (const Case& c : cases) {
        // Compares the raw text rather than parsed JSON, so the order of the keys counts too.
        EXPECT_EQ(c.event->json, c.json);
    }
    // An outcome names its command, for the consumers that mark it delivered.
    EXPECT_EQ(cases[0].event->command, 12);
    EXPECT_EQ(cases[2].event->command, 0);
}

// The fields beside the line hold what the line holds under their names, for every kind, so
// that a consumer reading them sees what one reading the line would.
TEST(RunnerEvent, TheFieldsBesideTheLineAreTheLinesOwn) {
    InstalledFakeClock clock;
    LedgerEntry settled;
    settled.id = 4;
    settled.rtu = 2;
    settled.channel = "direct";
    settled.source = "control socket (uid 0)";
    settled.everSent = true;
    settled.sentAt = clock.Now() + TimeSpan(3);
    settled.outcome = CommandOutcome::Answered;
    settled.settledAt = clock.Now() + TimeSpan(9);
    // Keeps the sentAt of the copy while everSent is false, so the test shows that the flag
    // decides and a leftover time is not reported.
    LedgerEntry neverSent = settled;
    neverSent.everSent = false;
    neverSent.outcome = CommandOutcome::Cancelled;
    // The checks at the end pick events by index, so a new one belongs after the last.
    const EventPtr events[] = {
        MakeOutcomeEvent(settled),
        MakeOutcomeEvent(neverSent),
        MakePortEvent("direct", 3, "/dev/ttyS3", "unavailable", "no such device"),
        MakeDialResultEvent("dial", 5, "NO \"CARRIER\""),
        MakeDialTextEvent("dial", 5, "ATDT1"),
        MakeLogEvent("", "direct", 0, "up"),
        MakeLostEvent(std::uint64_t{1} << 40),
    };
    using json = nlohmann::json;
    // A missing key, a null and an empty string all read as "", which is what the plain field
    // holds in those cases. contains comes first because indexing a const json with a missing key
    // is undefined.
    const auto text = [](const json& j, const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    for (const EventPtr& e : events) {
        const json j = json::parse(e->json);
        SCOPED_TRACE(e->json);
        EXPECT_EQ(e->time, text(j, "time"));
        EXPECT_EQ(e->state, text(j, "state"));
        EXPECT_EQ(e->result, text(j, "result"));
        EXPECT_EQ(e->outcome, text(j, "outcome"));
        EXPECT_EQ(e->source, text(j, "source"));
        EXPECT_EQ(e->sent, text(j, "sent"));
        EXPECT_EQ(e->answered, text(j, "answered"));
        EXPECT_EQ(e->port, j.contains("port") ? j["port"].get<int>() : 0);
        EXPECT_EQ(e->count, j.contains("count") ? j["count"].get<std::uint64_t>() : 0u);
    }
    // What the consumers act on, spelled out.
    EXPECT_EQ(events[0]->outcome, "answered");
    EXPECT_EQ(events[0]->sent, "2024-05-01 12:00:03");
    EXPECT_EQ(events[0]->answered, "2024-05-01 12:00:09");
    EXPECT_EQ(events[1]->sent, "") << "never sent: null in the line";
    EXPECT_EQ(events[2]->port, 3);
    EXPECT_EQ(events[2]->state, "unavailable");
    EXPECT_EQ(events[3]->result, "NO \"CARRIER\"") << "unescaped";
    EXPECT_EQ(events[4]->result, "") << "a dial text has no result";
    // 2 to the power 40 does not fit in 32 bits, so a narrower count anywhere on the way would
    // show.
    EXPECT_EQ(events[6]->count, std::uint64_t{1} << 40);
    EXPECT_EQ(events[6]->time, "");
}

}  // namespace
