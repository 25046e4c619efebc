// qvrctl's command line: the request each command makes, and errors that name the argument.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "CtlFormat.h"
#include "CtlOptions.h"

using namespace qvr::ctl;

namespace {

// Runs each argument list through ParseCtlOptions and RequestLine and compares the JSON as text,
// so the order of keys and the spacing count too.
TEST(CtlOptions, EachCommandMakesItsRequest) {
    struct Case {
        std::vector<std::string> args;
        std::string request;
    };
    // Options that were not given leave no key behind: "send --rtu 7" makes only request and rtu.
    // Those for the client alone, --socket, --wait, --timeout and --json, do not show in the
    // request either. Ids and counts become JSON numbers, while the phone 13800 stays a string.
    // The -3 after --param is taken as its value despite the dash, and the comma list of --events
    // becomes an array.
    const Case cases[] = {
        {{"send", "--rtu", "7"}, R"({"request":"send","rtu":7})"},
        {{"send", "--rtu", "7", "--param", "-3", "--protocol", "LINK", "--phone", "13800",
          "--exclusive", "--attempts", "2", "--kind", "1", "--payload", "4F 4B", "--desc", "x"},
         R"({"request":"send","rtu":7,"param":-3,"protocol":"LINK","phone":"13800",)"
         R"("exclusive":true,"attempts":2,"kind":1,"payload":"4F 4B","desc":"x"})"},
        {{"--socket", "/tmp/s", "send", "--wait", "--rtu", "7", "--timeout", "2.5"},
         R"({"request":"send","rtu":7})"},
        {{"send", "--rtu", "7", "--ref=order-4711"},
         R"({"request":"send","rtu":7,"ref":"order-4711"})"},
        {{"status"}, R"({"request":"status"})"},
        {{"status", "--json"}, R"({"request":"status"})"},
        {{"command", "12"}, R"({"request":"command","id":12})"},
        {{"cancel", "3"}, R"({"request":"cancel","id":3})"},
        {{"watch"}, R"({"request":"watch"})"},
        {{"watch", "--events", "outcome,frame", "--json"},
         R"({"request":"watch","events":["outcome","frame"]})"},
    };
    // Fresh options for each row keep one command's settings out of the next request.
    for (const Case& c : cases) {
        CtlOptions o;
        std::string error;
        ASSERT_TRUE(ParseCtlOptions(c.args, o, error)) << c.args[0] << ": " << error;
        EXPECT_EQ(RequestLine(o), c.request) << c.args[0];
    }
    // The request does not carry these settings, so they are checked on the parsed options.
    CtlOptions o;
    std::string error;
    ASSERT_TRUE(ParseCtlOptions(
        {"--socket", "/tmp/s", "send", "--rtu", "1", "--wait", "--timeout", "2.5"}, o, error));
    EXPECT_EQ(o.socket, "/tmp/s");
    EXPECT_TRUE(o.wait);
    // If the timeout was not stored, value_or gives 0 and the comparison fails cleanly.
    EXPECT_DOUBLE_EQ(o.timeoutSecs.value_or(0), 2.5);
}

// The whole message is compared, so a change of wording in the parser has to be made here as well.
TEST(CtlOptions, MistakesNameTheArgument) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // An integer must fill its whole argument and fit the range: 7x and 99999999999 get the same
    // message as a word. Ids start at 1, so 0 is refused, and with "cancel 3 4" the message names
    // the extra 4, not the valid 3. A timeout is refused unless --wait is there too.
    const Case cases[] = {
        {{}, "missing a command: send, status, command, cancel or watch (see --help)"},
        {{"reboot"}, "unknown command or option reboot (see --help)"},
        {{"--socket"}, "--socket needs a value"},
        {{"--socket", "", "status"}, "--socket needs a path"},
        {{"send"}, "send: missing --rtu ID"},
        {{"send", "--rtu"}, "--rtu needs a value"},
        {{"send", "--rtu", "seven"}, "--rtu seven: expected an integer"},
        {{"send", "--rtu", "7x"}, "--rtu 7x: expected an integer"},
        {{"send", "--rtu", "99999999999"}, "--rtu 99999999999: expected an integer"},
        {{"send", "--rtu", "7", "--colour", "red"}, "send: unknown option --colour (see --help)"},
        {{"send", "--rtu", "7", "--timeout", "5"}, "--timeout is for --wait"},
        {{"send", "--rtu", "7", "--wait", "--timeout", "-1"},
         "--timeout -1: expected a positive number of seconds"},
        {{"status", "--all"}, "status: unknown option --all (see --help)"},
        {{"command"}, "command: missing the command id"},
        {{"command", "0"}, "command: 0: expected one command id (a number from 1)"},
        {{"cancel", "3", "4"}, "cancel: 4: expected one command id (a number from 1)"},
        {{"watch", "--events", "outcome,bogus"},
         "--events outcome,bogus: unknown kind \"bogus\" (outcome, frame, port, dial, log)"},
        {{"watch", "--events"}, "--events needs a value"},
        {{"watch", "--follow"}, "watch: unknown option --follow (see --help)"},
    };
    for (const Case& c : cases) {
        CtlOptions o;
        std::string error;
        // The expected message labels a failure because the first row has no arguments, so args[0]
        // would read past the end.
        EXPECT_FALSE(ParseCtlOptions(c.args, o, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

// --help parses without a command, although an empty command line is an error. The rest checks
// which socket paths are tried, and in what order.
TEST(CtlOptions, HelpWinsAndTheDefaultSocketsFollowTheRuntimeDirectories) {
    CtlOptions o;
    std::string error;
    ASSERT_TRUE(ParseCtlOptions({"--help"}, o, error));
    EXPECT_TRUE(o.help);
    EXPECT_NE(CtlUsage().find("Exit status: 0 done"), std::string::npos);
    using Paths = std::vector<std::string>;
    EXPECT_EQ(DefaultSocketPaths(nullptr, "/run/user/1000"),
              (Paths{"/run/user/1000/qvrhost.sock", "/run/qvrhost/control.sock"}));
    EXPECT_EQ(DefaultSocketPaths("", ""), Paths{"/run/qvrhost/control.sock"});
    EXPECT_EQ(DefaultSocketPaths(nullptr, nullptr), Paths{"/run/qvrhost/control.sock"});
    // The first argument may be a colon-separated list, of which only the first entry is used:
    // /run/other appears nowhere. That entry already gives the fixed path
    // /run/qvrhost/control.sock, so it is not listed again at the end.
    EXPECT_EQ(DefaultSocketPaths("/run/qvrhost:/run/other", "/run/user/1000"),
              (Paths{"/run/qvrhost/control.sock", "/run/user/1000/qvrhost.sock"}));
    // A directory other than the fixed one goes first, and the fixed path stays as the fallback.
    EXPECT_EQ(DefaultSocketPaths("/run/site", nullptr),
              (Paths{"/run/site/control.sock", "/run/qvrhost/control.sock"}));
}

// The GNU form: "--option=value" reads as "--option value"; a flag takes no value, and a word
// that is the value of the option before it stays whole.
TEST(CtlOptions, ValuesAfterAnEqualsSign) {
    // Each pair holds two spellings that must parse alike. "--desc=a=b" is split at its first
    // equals sign only, leaving a=b as the value. The last pair is the same on both sides, so it
    // shows only that the words parse; the value itself is checked at the end of the test.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> same = {
        {{"--socket=/run/q.sock", "send", "--rtu=7", "--param=3", "--desc=a=b", "--wait",
          "--timeout=2.5"},
         {"--socket", "/run/q.sock", "send", "--rtu", "7", "--param", "3", "--desc", "a=b",
          "--wait", "--timeout", "2.5"}},
        {{"watch", "--events=outcome,frame", "--json"},
         {"watch", "--events", "outcome,frame", "--json"}},
        {{"send", "--rtu", "7", "--desc", "--param=9"},
         {"send", "--rtu", "7", "--desc", "--param=9"}},
    };
    for (const auto& c : same) {
        CtlOptions a, b;
        std::string error;
        ASSERT_TRUE(ParseCtlOptions(c.first, a, error)) << error;
        ASSERT_TRUE(ParseCtlOptions(c.second, b, error)) << error;
        // Socket and timeout are compared separately because the request line would not show a
        // difference in them.
        EXPECT_EQ(a.socket, b.socket);
        EXPECT_EQ(RequestLine(a), RequestLine(b));
        EXPECT_EQ(a.timeoutSecs, b.timeoutSecs);
        EXPECT_EQ(a.events, b.events);
    }
    CtlOptions o;
    std::string error;
    // The error quotes the word whole, =yes included, and does not report a bad value for --wait.
    EXPECT_FALSE(ParseCtlOptions({"send", "--rtu=7", "--wait=yes"}, o, error));
    EXPECT_EQ(error, "send: unknown option --wait=yes (see --help)");
    ASSERT_TRUE(ParseCtlOptions({"send", "--rtu", "7", "--desc", "--param=9"}, o, error));
    // Had the word been split, --desc would have received --param, with 9 left over.
    EXPECT_NE(RequestLine(o).find("\"desc\":\"--param=9\""), std::string::npos) << RequestLine(o);
}

TEST(CtlOptions, VersionNeedsNothingElse) {
    CtlOptions o;
    std::string error;
    ASSERT_TRUE(ParseCtlOptions({"--version"}, o, error)) << error;
    EXPECT_TRUE(o.version);
    EXPECT_EQ(o.verb, Verb::None);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with the program name.
    EXPECT_EQ(CtlVersion().rfind("qvrctl ", 0), 0u);
}

// Feeds FormatEvent one parsed event at a time and compares the whole line, punctuation included.
TEST(CtlFormat, OneReadableLinePerEvent) {
    using nlohmann::json;
    struct Case {
        const char* event;
        const char* line;
    };
    // Times are copied as they come, so "T" prints as T. A null time is left out: the cancelled
    // command has three of them, and its line stops after "0 attempt(s)". A dial event prints its
    // text bare but puts "result" before a modem's result. The lost event has no time, so its line
    // starts with the word itself.
    const Case cases[] = {
        {R"({"event":"outcome","time":"T","id":3,"rtu":7,"channel":"direct","outcome":"answered",)"
         R"("attempts":1,"due":"D","sent":"S","answered":"A"})",
         "T outcome command 3 (RTU 7, channel direct): answered, 1 attempt(s); due D, sent S, "
         "answered A"},
        {R"({"event":"outcome","time":"T","id":4,"rtu":7,"channel":"direct","outcome":"cancelled",)"
         R"("attempts":0,"due":null,"sent":null,"answered":null})",
         "T outcome command 4 (RTU 7, channel direct): cancelled, 0 attempt(s)"},
        {R"({"event":"frame","time":"T","channel":"direct","rtu":7,"payload":"4F 4B"})",
         "T frame RTU 7 (channel direct): 4F 4B"},
        {R"({"event":"port","time":"T","channel":"direct","port":1,"device":"/dev/x",)"
         R"("state":"lost","reason":"gone"})",
         "T port 1 (/dev/x) of channel direct lost: gone"},
        {R"({"event":"dial","time":"T","channel":"dial","port":3,"text":"ATDT77"})",
         "T dial channel dial, modem port 3: ATDT77"},
        {R"({"event":"dial","time":"T","channel":"dial","port":3,"result":"CONNECT"})",
         "T dial channel dial, modem port 3: result CONNECT"},
        {R"({"event":"log","time":"T","source":"RTU 7","text":"4F 4B"})", "T log RTU 7: 4F 4B"},
        {R"({"event":"lost","count":12})", "lost 12 event(s): this watcher fell behind"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatEvent(json::parse(c.event)), c.line);
    }
}

}  // namespace
