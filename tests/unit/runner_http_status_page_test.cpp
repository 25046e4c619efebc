// The status page as a browser without JavaScript sees it: the tables rendered on the
// server, outside text escaped, contact ages and their colours; and /healthz's verdict.
#include <gtest/gtest.h>

#include <string>

#include "events/RunnerEvent.h"
#include "http/SiteMetrics.h"
#include "http/SiteSnapshot.h"
#include "http/StatusPage.h"

using namespace qvr::runner;
using namespace qvr::runner::http;

namespace {

// Checks the status page and the health verdict on snapshots built by hand, with no server, clock
// or running channel. TwoChannels supplies the common snapshot, and tests change single fields of
// it before passing it on. RenderStatusPage combines it with a SiteCounts into one HTML string,
// which is searched for exact fragments, so a change to the markup of a cell shows up here. Ages
// are measured from this fixed second, which makes the expected texts and data-last values
// constant.
constexpr std::int64_t kNow = 1798200000;

SiteSnapshot TwoChannels() {
    SiteSnapshot s;
    s.running = true;
    s.taken = kNow;
    s.version = "1.0.0";
    s.silenceSecs = 900;
    ChannelSnapshot a;
    // The name holds <, >, & and double quotes, so one channel exercises the escaping of each.
    a.name = "north <b>&\"pump\"</b>";
    a.port = 1;
    a.device = "/dev/ttyS1";
    a.portUp = true;
    a.threadAlive = true;
    a.bytesIn = 120;
    a.bytesOut = 33;
    a.framesIn = 4;
    a.framesOut = 5;
    a.rejectsNoHead = 2;
    a.rejectsBrokenFrame = 1;
    a.openCommands = 1;
    a.sleepSecs = 30;
    // The second channel starts as a copy and differs in name, port and port state. Its thread
    // therefore counts as alive and its sleep time is 30 seconds too.
    ChannelSnapshot b = a;
    b.name = "south";
    b.port = 2;
    b.portUp = false;
    s.channels = {a, b};
    // The contacts fall on each side of the 30 second sleep and the 900 second silence: 12 is
    // within both, 100 is past the sleep, 5000 is past both, and -1 stands for no contact at all.
    s.rtus = {{7, a.name, kNow - 12},
              {8, "south", kNow - 100},
              {9, "south", kNow - 5000},
              {10, "south", -1}};
    s.openCommands = {{41, 7, a.name, "control", "sent"}};
    return s;
}

TEST(StatusPage, ContactAgesReadAsAPersonSaysThem) {
    // A unit is kept until the next one reaches two: 119 s is still seconds, 120 becomes 2 min,
    // 7200 becomes 2 h and 48 hours become 2 d. Fractions are cut, not rounded, so 7199 s reads
    // 119 min.
    const struct {
        std::int64_t age;
        const char* text;
    } cases[] = {{0, "0 s ago"},      {12, "12 s ago"},      {119, "119 s ago"},
                 {120, "2 min ago"},  {7199, "119 min ago"}, {7200, "2 h ago"},
                 {172800, "2 d ago"}, {-5, "0 s ago"}};  // a clock step back reads as now
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeAge(kNow - c.age, kNow), c.text) << c.age;
    }
    EXPECT_EQ(DescribeAge(-1, kNow), "never");
}

TEST(StatusPage, AnRtuTurnsAmberPastItsChannelsSleepAndRedPastTheSilence) {
    // Both limits are inclusive: an age of 30 with a sleep of 30 is still ok and 31 is not, and
    // likewise 900 and 901 for the silence. A limit of 0 switches that step off, so 5000 seconds
    // with both at 0 stays ok.
    const struct {
        std::int64_t age;
        int sleep, silence;
        const char* cls;
    } cases[] = {
        {10, 30, 900, "ok"},     {30, 30, 900, "ok"},      {31, 30, 900, "sleep"},
        {900, 30, 900, "sleep"}, {901, 30, 900, "silent"}, {5000, 0, 0, "ok"},
        {5000, 30, 0, "sleep"},  {5000, 0, 900, "silent"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(ContactClass(kNow - c.age, kNow, c.sleep, c.silence), c.cls)
            << c.age << " " << c.sleep << " " << c.silence;
    }
    EXPECT_STREQ(ContactClass(-1, kNow, 30, 900), "silent") << "never heard of";
}

TEST(StatusPage, TheTablesAreOnThePageWithOutsideTextEscaped) {
    SiteCounts counts;
    SettledCommand done;
    done.id = 40;
    done.rtu = 8;
    done.channel = "south";
    done.door = "broker";
    done.outcome = "answered";
    done.waitSecs = 2;
    counts.recent.push_back(done);
    const std::string page = RenderStatusPage(TwoChannels(), counts);

    EXPECT_EQ(page.find("<b>&"), std::string::npos) << "a channel name is text, not markup";
    EXPECT_NE(page.find("<td>north &lt;b&gt;&amp;&quot;pump&quot;&lt;/b&gt;</td>"),
              std::string::npos);
    // The first channel's row: bytes in and out, frames in and out, rejects and open commands. The
    // 3 is the sum of its two reject counters, 2 and 1.
    EXPECT_NE(page.find("<td class=\"up\">up</td><td class=\"n\">120 / 33</td>"
                        "<td class=\"n\">4 / 5</td><td class=\"n\">3</td><td class=\"n\">1</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<td class=\"down\">down</td>"), std::string::npos);
    // data-last carries the moment of contact itself, kNow - 12 = 1798199988, beside the text
    // worked out from it. For the silent one, 5000 / 60 is cut to 83 min.
    EXPECT_NE(page.find("<td class=\"ok\" data-last=\"1798199988\">12 s ago</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"sleep\" data-last=\"1798199900\">100 s ago</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"silent\" data-last=\"1798195000\">83 min ago</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"silent\" data-last=\"-1\">never</td>"), std::string::npos);
    // The open command first, then the settled one, with its door, wait and outcome.
    const std::size_t open = page.find("<td class=\"n\">41</td>");
    const std::size_t settled = page.find("<td class=\"n\">40</td>");
    // Both rows must exist before their order means anything, because npos is the largest value
    // and would pass as the later position.
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(settled, std::string::npos);
    EXPECT_LT(open, settled);
    EXPECT_NE(page.find("<td>broker</td><td class=\"n\">2 s</td><td class=\"answered\">answered"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"sent\">sent</td>"), std::string::npos);
}

TEST(StatusPage, NothingOnThePageComesFromElsewhere) {
    std::string page = RenderStatusPage(TwoChannels(), SiteCounts{});
    // The script names SVG's namespace, which is a name, not a place anything is fetched from.
    const std::string svgNamespace = "'http://www.w3.org/2000/svg'";
    for (std::size_t at = page.find(svgNamespace); at != std::string::npos;
         at = page.find(svgNamespace)) {
        page.erase(at, svgNamespace.size());
    }
    // These are the ways a page could name an outside resource: absolute addresses, src
    // attributes, style imports and url() in CSS.
    for (const char* outside : {"http://", "https://", "src=", "@import", "url("}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    EXPECT_NE(page.find("name=\"viewport\""), std::string::npos) << "sized for a phone";
}

TEST(StatusPage, TheEmbeddedModelCannotCloseItsScriptElement) {
    SiteSnapshot s = TwoChannels();
    s.channels[0].name = "</script><script>alert(1)</script>";
    const std::string page = RenderStatusPage(s, SiteCounts{});
    // Only the page's own two script elements close.
    std::size_t closes = 0;
    // If the channel name reached the page raw, its two closing tags would be counted on top of
    // the page's own two.
    for (std::size_t at = page.find("</script>"); at != std::string::npos;
         at = page.find("</script>", at + 1)) {
        ++closes;
    }
    EXPECT_EQ(closes, 2u);
    // The same name stays unchanged in the JSON itself, so the escaping belongs to embedding it in
    // the page.
    EXPECT_NE(PageStateJson(s, SiteCounts{}).find("</script>"), std::string::npos)
        << "the event stream's JSON is data, read with JSON.parse";
}

TEST(SiteHealth, WellOnlyWhileEveryChannelThreadRunsAndTheLedgerWrites) {
    // A default snapshot is not marked as running, which makes it unhealthy with a reason of its
    // own instead of well for lack of channels.
    EXPECT_FALSE(HealthOf(SiteSnapshot{}).ok) << "before the channels run";
    EXPECT_EQ(HealthOf(SiteSnapshot{}).reason, "starting");
    SiteSnapshot s = TwoChannels();
    EXPECT_TRUE(HealthOf(s).ok);
    s.channels[1].threadAlive = false;
    EXPECT_FALSE(HealthOf(s).ok);
    EXPECT_EQ(HealthOf(s).reason, "channel thread not running: south");
    // With both faults present the reasons are joined by a semicolon, the channel's first.
    s.ledgerWritable = false;
    EXPECT_EQ(HealthOf(s).reason,
              "channel thread not running: south; the ledger file does not take writes");
    s.channels[1].threadAlive = true;
    EXPECT_EQ(HealthOf(s).reason, "the ledger file does not take writes");
    // The ledger is still marked unwritable at this point, so the two verdicts differ on the same
    // snapshot.
    EXPECT_TRUE(ChannelHealthOf(s).ok) << "the watchdog's part leaves the ledger out";
    s.channels[0].threadAlive = false;
    EXPECT_EQ(ChannelHealthOf(s).reason, "channel thread not running: " + s.channels[0].name);
    EXPECT_FALSE(ChannelHealthOf(SiteSnapshot{}).ok) << "before the channels run";
}

TEST(SiteSnapshot, TheDoorOfACommandComesFromItsSource) {
    // The door comes from how the source begins. Details such as the broker's address or the
    // caller's uid and pid are dropped, so commands from different callers share one door.
    EXPECT_EQ(DoorOfSource("configuration"), "configuration");
    EXPECT_EQ(DoorOfSource("broker mqtt://127.0.0.1:1883"), "broker");
    EXPECT_EQ(DoorOfSource("control socket (uid 1000, pid 12)"), "control");
}

}  // namespace
