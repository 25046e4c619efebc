// /metrics: the exposition writer (escaping, histogram buckets, number forms) and the counts
// the events feed, which only ever go up.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events/RunnerEvent.h"
#include "http/MetricsPage.h"
#include "http/MetricsText.h"
#include "http/SiteMetrics.h"
#include "ledger/CommandLedger.h"
#include "ledger/OutcomeEvent.h"

using namespace qvr::runner;
using namespace qvr::runner::http;

namespace {

// Checks two halves of the metrics page: the text writer, compared against exact output, and the
// counting of runner events into SiteCounts. Events reach the counts by two routes. Most tests
// pass one event at a time to the static SiteMetrics::Apply with a SiteCounts they own, so no bus
// or thread is involved. The others publish on an EventBus, where a SiteMetrics collects events
// either when TakeEvents is called or on its own thread between StartTaking and StopTaking.
// RenderMetrics then turns a snapshot and a copy of the counts into text, which Samples parses
// back into numbers.
TEST(MetricsText, LabelValuesEscapeBackslashQuoteAndNewlineOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"tab\tand {brace}=,", "tab\tand {brace}=,"},
        {"\xE6\xB8\xA9\xE5\xBA\xA6", "\xE6\xB8\xA9\xE5\xBA\xA6"},  // "温度": UTF-8 stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
    }
}

TEST(MetricsText, SamplesCarryTheirLabelsQuotedAndTheFamilyItsHelpAndType) {
    MetricsText m;
    // The format is line based, so a raw line break in the help text would start a bogus line. The
    // newline must come out as backslash-n and the backslash doubled.
    m.Family("qvr_x_total", "counter", "What x is.\nSecond line \\ here.");
    m.Sample("qvr_x_total", {{"channel", "a\"b"}, {"direction", "in"}}, std::uint64_t{7});
    m.Sample("qvr_y", {}, 0.25);
    // A large whole number held as a double must print all ten digits. A stream's default
    // precision of six would give 1.79822e+09 and lose the seconds.
    m.Sample("qvr_z", {}, 1798219634.0);
    EXPECT_EQ(m.Text(),
              "# HELP qvr_x_total What x is.\\nSecond line \\\\ here.\n"
              "# TYPE qvr_x_total counter\n"
              "qvr_x_total{channel=\"a\\\"b\",direction=\"in\"} 7\n"
              "qvr_y 0.25\n"
              "qvr_z 1798219634\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeFromTenMillisecondsToAMinute) {
    SecondsHistogram h;
    // The values sit on and around the bounds. 0.01 and 60 equal a bound and must count inside it,
    // since le means less than or equal. 61 and 3600 lie past the last bound, so they show up in
    // +Inf alone.
    for (const double s : {0.0, 0.005, 0.01, 0.3, 1.0, 59.0, 60.0, 61.0, 3600.0, -2.0}) {
        h.Observe(s);
    }
    EXPECT_EQ(SecondsHistogram::kBounds.front(), 0.01);
    EXPECT_EQ(SecondsHistogram::kBounds.back(), 60.0);
    MetricsText m;
    m.Histogram("qvr_r_seconds", {}, h);
    // Each bucket includes the ones below it: 0.3 lifts the count to 5 at 0.5, 1.0 to 6 at 1, then
    // 59 and 60 to 8 at 60. The sum is 0.005 + 0.01 + 0.3 + 1 + 59 + 60 + 61 + 3600 = 3781.315, so
    // the -2 adds nothing there either.
    const std::string expected =
        "qvr_r_seconds_bucket{le=\"0.01\"} 4\n"  // 0, 0.005, 0.01 and -2 (read as 0)
        "qvr_r_seconds_bucket{le=\"0.025\"} 4\n"
        "qvr_r_seconds_bucket{le=\"0.05\"} 4\n"
        "qvr_r_seconds_bucket{le=\"0.1\"} 4\n"
        "qvr_r_seconds_bucket{le=\"0.25\"} 4\n"
        "qvr_r_seconds_bucket{le=\"0.5\"} 5\n"
        "qvr_r_seconds_bucket{le=\"1\"} 6\n"
        "qvr_r_seconds_bucket{le=\"2.5\"} 6\n"
        "qvr_r_seconds_bucket{le=\"5\"} 6\n"
        "qvr_r_seconds_bucket{le=\"10\"} 6\n"
        "qvr_r_seconds_bucket{le=\"30\"} 6\n"
        "qvr_r_seconds_bucket{le=\"60\"} 8\n"
        "qvr_r_seconds_bucket{le=\"+Inf\"} 10\n"
        "qvr_r_seconds_sum 3781.315\n"  // the shortest form that reads back the same
        "qvr_r_seconds_count 10\n";
    EXPECT_EQ(m.Text(), expected);
}

// Builds a settled command whose reply took three seconds. The times are the same whatever the
// outcome, so a test can tell whether a command that was not answered wrongly adds its three
// seconds to the reply histogram.
LedgerEntry Settled(int id, CommandOutcome outcome, const std::string& source) {
    LedgerEntry e;
    e.id = id;
    e.rtu = 7;
    e.channel = "direct";
    e.source = source;
    e.outcome = outcome;
    e.everSent = true;
    e.sentAt = DateTime::FromCivil({2026, 12, 25, 10, 0, 0});
    e.settledAt = DateTime::FromCivil({2026, 12, 25, 10, 0, 3});
    return e;
}

// Every sample line of a scrape: "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Label values may hold spaces, as in result="NO CARRIER", so the value is split off at
        // the last space. The first one would cut the series name in half.
        const std::size_t space = line.rfind(' ');
        // std::stod throws when the text after the space is no number, so a malformed sample fails
        // the test instead of reading as zero.
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

TEST(SiteMetrics, EventsCountByDoorOutcomePortAndDialResult) {
    SiteCounts counts;
    const std::int64_t now = 1798200000;
    SiteMetrics::Apply(
        counts, *MakeOutcomeEvent(Settled(1, CommandOutcome::Answered, "configuration")), now);
    SiteMetrics::Apply(
        counts,
        *MakeOutcomeEvent(Settled(2, CommandOutcome::Answered, "control socket (uid 1000, pid 5)")),
        now);
    SiteMetrics::Apply(
        counts, *MakeOutcomeEvent(Settled(3, CommandOutcome::GivenUp, "broker mqtt://h")), now);
    // Lost opens an outage, reopened closes it and unavailable opens a second one. That leaves two
    // entries, the first closed and the second still open.
    SiteMetrics::Apply(counts, *MakePortEvent("direct", 1, "/dev/x", "lost", "gone"), now);
    SiteMetrics::Apply(counts, *MakePortEvent("direct", 1, "/dev/x", "reopened", ""), now);
    SiteMetrics::Apply(counts, *MakePortEvent("direct", 1, "/dev/x", "unavailable", "no"), now);
    SiteMetrics::Apply(counts, *MakeDialResultEvent("dial", 3, "BUSY"), now);
    SiteMetrics::Apply(counts, *MakeDialTextEvent("dial", 3, "ATDT555"), now);

    // operator[] adds a missing key with a zero, so a door or outcome that was never counted fails
    // the comparison with 0 instead of throwing.
    const auto door = [&](const char* d, const char* o) { return counts.commands[{d, o}]; };
    EXPECT_EQ(door("configuration", "answered"), 1u);
    EXPECT_EQ(door("control", "answered"), 1u);
    EXPECT_EQ(door("broker", OutcomeName(CommandOutcome::GivenUp)), 1u);
    EXPECT_EQ(counts.replies.Count(), 2u) << "only answered commands have a reply time";
    // Two answered commands of three seconds each. Had the given-up one been included, the sum
    // would be 9.
    EXPECT_EQ(counts.replies.Sum(), 6.0);
    EXPECT_EQ((counts.outages[{1, "lost"}]), 1u);
    EXPECT_EQ((counts.outages[{1, "unavailable"}]), 1u);
    EXPECT_EQ(counts.dials["BUSY"], 1u);
    EXPECT_EQ(counts.dials.size(), 1u) << "a dial text is no result";
    ASSERT_EQ(counts.portOutages.size(), 2u);
    // The events of this test share one time, so the first outage ends in the second it began.
    // That is why equality is accepted here.
    EXPECT_GE(counts.portOutages[0].end, counts.portOutages[0].start) << "the first one ended";
    // An end of -1 marks an outage that is not over.
    EXPECT_EQ(counts.portOutages[1].end, -1) << "the second one lasts";
}

TEST(SiteMetrics, ModemResultNamesBeyondTheBoundCountAsOther) {
    SiteCounts counts;
    // Every name is different. The first kDialResultsNamed get entries of their own and the last
    // five share "other", hence one entry more than the bound. This keeps the number of series
    // limited whatever text a modem sends.
    for (std::size_t i = 0; i < kDialResultsNamed + 5; ++i) {
        SiteMetrics::Apply(counts, *MakeDialResultEvent("dial", 3, "CODE" + std::to_string(i)), 0);
    }
    EXPECT_EQ(counts.dials.size(), kDialResultsNamed + 1);
    EXPECT_EQ(counts.dials["other"], 5u);
}

TEST(SiteMetrics, CountersOnlyGoUpFromOneScrapeToTheNext) {
    EventBus bus;
    SiteMetrics metrics(bus);
    SiteSnapshot snapshot;
    snapshot.channels.push_back(ChannelSnapshot{});
    snapshot.channels[0].name = "direct";
    std::map<std::string, double> before;
    // The unanswered command in the middle makes the answered counter read 1, 1, 2, so a counter
    // that stands still for a round is covered as well as one that rises.
    const CommandOutcome outcomes[] = {CommandOutcome::Answered, CommandOutcome::Unanswered,
                                       CommandOutcome::Answered};
    for (int round = 0; round < 3; ++round) {
        bus.Publish(MakeOutcomeEvent(Settled(round + 1, outcomes[round], "configuration")));
        bus.Publish(MakePortEvent("direct", 1, "/dev/x", "lost", "gone"));
        bus.Publish(MakeDialResultEvent("dial", 3, "NO CARRIER"));
        snapshot.channels[0].bytesIn += 10;
        // StartTaking was not called, so the published events are counted here, on the test's own
        // thread. Calling this before rendering puts each round's events into that round's scrape.
        metrics.TakeEvents(1798200000 + round);
        const std::map<std::string, double> now = Samples(RenderMetrics(snapshot, metrics.Copy()));
        for (const auto& [series, value] : before) {
            // Only series that must not fall are compared, picked by their name endings. Gauges
            // may go down and are skipped. In the first round "before" is empty and nothing is
            // compared.
            if (series.find("_total") != std::string::npos ||
                series.find("_bucket") != std::string::npos ||
                series.find("_count") != std::string::npos) {
                ASSERT_TRUE(now.count(series)) << series << " vanished in round " << round;
                EXPECT_GE(now.at(series), value) << series << " went down in round " << round;
            }
        }
        before = now;
    }
    EXPECT_EQ(before["qvr_commands_total{door=\"configuration\",outcome=\"answered\"}"], 2.0);
    EXPECT_EQ(before["qvr_port_outages_total{port=\"0\",kind=\"lost\"}"], 0.0)
        << "the snapshot's channel is on port 0; port 1 is no channel's";
    EXPECT_EQ(before["qvr_dials_total{result=\"NO CARRIER\"}"], 3.0);
    EXPECT_EQ(before["qvr_channel_bytes_received_total{channel=\"direct\"}"], 30.0);
}

TEST(SiteMetrics, AFullQueueIsCountedAsLostEvents) {
    SiteCounts counts;
    // The event carries how many were lost, and that number is added: 12 + 3 = 15, not 2 for two
    // events.
    SiteMetrics::Apply(counts, *MakeLostEvent(12), 0);
    SiteMetrics::Apply(counts, *MakeLostEvent(3), 0);
    EXPECT_EQ(counts.lostEvents, 15u);
}

TEST(SiteMetrics, OnlyTheLastFiftySettledCommandsAreKeptForThePage) {
    SiteCounts counts;
    for (int id = 1; id <= 80; ++id) {
        SiteMetrics::Apply(
            counts, *MakeOutcomeEvent(Settled(id, CommandOutcome::Answered, "configuration")), 0);
    }
    ASSERT_EQ(counts.recent.size(), kRecentShown);
    // The list runs from oldest to newest. Of 80 commands the last 50 stay, so the first id is 80
    // - 50 + 1 = 31.
    EXPECT_EQ(counts.recent.front().id, 31);
    EXPECT_EQ(counts.recent.back().id, 80);
    EXPECT_EQ(counts.replies.Count(), 80u) << "the histogram keeps them all";
}

}  // namespace

namespace {

TEST(SiteMetrics, ItsOwnThreadCountsWhatManyPublishersSendWhileScrapesCopy) {
    EventBus bus;
    SiteMetrics metrics(bus);
    metrics.StartTaking();
    constexpr int kPublishers = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&bus, p] {
            for (int i = 0; i < kEach; ++i) {
                // Each publisher has its own range of ids, 1 to 500 for the first and 501 to 1000
                // for the second, so no two threads settle the same command.
                bus.Publish(MakeOutcomeEvent(
                    Settled(p * kEach + i + 1, CommandOutcome::Answered, "configuration")));
                bus.Publish(MakeFrameEvent("direct", 7, nullptr, 0, 0));
            }
        });
    }
    std::uint64_t seen = 0;
    for (int i = 0; i < 50; ++i) {
        // Copies are taken while publishers and the counting thread are busy. How far the count
        // has got is unknown, so the check is only that it does not fall.
        const SiteCounts copy = metrics.Copy();
        const auto it = copy.commands.find({"configuration", "answered"});
        const std::uint64_t now = it == copy.commands.end() ? 0 : it->second;
        EXPECT_GE(now, seen) << "a copy never goes back";
        seen = now;
    }
    for (std::thread& t : publishers) {
        t.join();
    }
    // Joining the publishers proves that everything was sent, not that it was counted. The loop
    // polls until the count is complete and gives up after ten seconds, so a lost event fails the
    // test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint64_t counted = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const SiteCounts copy = metrics.Copy();
        counted = copy.commands.count({"configuration", "answered"})
                      ? copy.commands.at({"configuration", "answered"})
                      : 0;
        if (counted == kPublishers * kEach) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    metrics.StopTaking();
    EXPECT_EQ(counted, static_cast<std::uint64_t>(kPublishers * kEach));
    // Nothing was dropped among the 4000 events, 2000 outcomes and 2000 frames. A dropped outcome
    // would also leave the count above short of 2000.
    EXPECT_EQ(metrics.Copy().lostEvents, 0u);
    EXPECT_EQ(metrics.Copy().lastFrame.count(7), 1u);
}

}  // namespace
