// Request lines of the control socket: what each good line asks for, and the one-line reason
// for each bad one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/ControlAnswer.h"
#include "control/ControlRequest.h"

using namespace qvr::runner;

namespace {

// The request as the checks below read it: true with it in r, or false with the one-line
// reason in error (left empty on success).
bool ReadRequestInto(const std::string& line, ControlRequest& r, std::string& error) {
    Result<ControlRequest> read = ParseControlRequest(line);
    // The error is copied before the check so that a string reused for a second call loses its old
    // text.
    error = read.error();
    if (!read) {
        return false;
    }
    // The request is replaced as a whole, so no field of an earlier one survives; on failure r is
    // left as it was.
    r = std::move(read).value();
    return true;
}

// Only rtu is given, so every other value checked here is what a send gets when the key is left
// out.
TEST(ControlRequest, ASendCarriesTheFieldsOfACommandTableWithItsDefaults) {
    ControlRequest r;
    std::string error;
    ASSERT_TRUE(ReadRequestInto(R"({"request":"send","rtu":7})", r, error)) << error;
    EXPECT_EQ(r.type, RequestType::Send);
    EXPECT_EQ(r.command.rtu, 7);
    EXPECT_EQ(r.command.protocol, "LINK");
    EXPECT_EQ(r.command.kind, 6);
    EXPECT_EQ(r.command.param, 0);
    EXPECT_EQ(r.command.attempts, 3);
    EXPECT_FALSE(r.command.exclusive);
    EXPECT_TRUE(r.command.payload.empty());
}

// Apart from protocol, the values differ from the defaults checked above (kind 1 against 6,
// attempts 5 against 3), so a key that was accepted but not stored would show.
TEST(ControlRequest, EveryFieldOfASendIsRead) {
    ControlRequest r;
    std::string error;
    // "测试" (test), UTF-8 on the socket, GBK in the command.
    ASSERT_TRUE(ReadRequestInto(
        R"({"request":"send","rtu":-3,"protocol":"LINK","kind":1,"param":-1,"phone":"77",)"
        R"("exclusive":true,"payload":"4f 4B10","desc":"\u6d4b\u8bd5","attempts":5})",
        r, error))
        << error;
    EXPECT_EQ(r.command.rtu, -3);
    EXPECT_EQ(r.command.kind, 1);
    EXPECT_EQ(r.command.param, -1);
    EXPECT_EQ(r.command.phone, "77");
    EXPECT_TRUE(r.command.exclusive);
    // Hex digits may be of either case and a space may stand between pairs: "4f 4B10" gives the
    // three bytes 4F, 4B and 10.
    EXPECT_EQ(r.command.payload, (ByteBuffer{0x4F, 0x4B, 0x10}));
    EXPECT_EQ(r.command.desc, "\xB2\xE2\xCA\xD4");
    EXPECT_EQ(r.command.attempts, 5);
}

TEST(ControlRequest, CommandCancelStatusAndWatch) {
    // A request type without an id or events is expected to leave that field at 0.
    struct Case {
        const char* line;
        RequestType type;
        int id;
        EventKinds events;
    };
    // EventKinds is a set of bits, so naming "frame" twice in a watch gives the same value as
    // naming it once.
    const EventKinds outcomeAndFrame =
        static_cast<EventKinds>(EventKind::Outcome) | static_cast<EventKinds>(EventKind::Frame);
    // The table also covers keys in another order, spaces around the object, the largest 32-bit
    // id, and a watch without events, which asks for all kinds.
    const Case cases[] = {
        {R"({"request":"command","id":12})", RequestType::Command, 12, 0},
        {R"({"id":2147483647,"request":"cancel"})", RequestType::Cancel, 2147483647, 0},
        {R"({"request":"status"})", RequestType::Status, 0, 0},
        {R"(  {"request":"watch"}  )", RequestType::Watch, 0, kAllEventKinds},
        {R"({"request":"watch","events":["frame","outcome","frame"]})", RequestType::Watch, 0,
         outcomeAndFrame},
        {R"({"request":"watch","events":["log"]})", RequestType::Watch, 0,
         static_cast<EventKinds>(EventKind::Log)},
    };
    for (const Case& c : cases) {
        // A fresh request for each line keeps one case's fields from satisfying the next.
        ControlRequest r;
        std::string error;
        ASSERT_TRUE(ReadRequestInto(c.line, r, error)) << c.line << ": " << error;
        EXPECT_EQ(r.type, c.type) << c.line;
        EXPECT_EQ(r.id, c.id) << c.line;
        EXPECT_EQ(r.events, c.events) << c.line;
    }
}

TEST(ControlRequest, BadLinesAreRefusedWithAReasonNamingTheField) {
    // The error is compared in full, so a change of wording in the parser has to be made here too.
    struct Case {
        const char* line;
        const char* error;
    };
    // Integers must be checked before they are narrowed to 32 bits: 4294967296 would become 0 and
    // 18446744073709551615 would become -1, both valid rtu values. The keys allowed depend on the
    // request type, so ref is fine in a send but unknown in a status. A duplicate is reported
    // ahead of other faults: in the line with request given as send and then status, rtu would be
    // unknown to a status, yet the answer names the duplicate.
    const Case cases[] = {
        {"", "not JSON: expected one object per line"},
        {"{\"request\":\"send\",", "not JSON: expected one object per line"},
        {"[1,2]", "expected a JSON object"},
        {"\"send\"", "expected a JSON object"},
        {"{}", "request: missing key"},
        {R"({"request":7})", "request: expected a string"},
        {R"({"request":"reboot"})",
         "request: unknown request \"reboot\" (expected send, command, cancel, status or watch)"},
        {R"({"request":"send"})", "rtu: missing key"},
        {R"({"request":"send","rtu":"7"})", "rtu: expected an integer"},
        {R"({"request":"send","rtu":7.5})", "rtu: expected an integer"},
        {R"({"request":"send","rtu":true})", "rtu: expected an integer"},
        {R"({"request":"send","rtu":4294967296})",
         "rtu: value 4294967296 out of range (at least -2147483648)"},
        {R"({"request":"send","rtu":-2147483649})",
         "rtu: value -2147483649 out of range (at least -2147483648)"},
        {R"({"request":"send","rtu":18446744073709551615})",
         "rtu: value 18446744073709551615 out of range (at least -2147483648)"},
        {R"({"request":"send","rtu":7,"attempts":0})",
         "attempts: value 0 out of range (at least 1)"},
        {R"({"request":"send","rtu":7,"exclusive":1})", "exclusive: expected true or false"},
        {R"({"request":"send","rtu":7,"phone":77})", "phone: expected a string"},
        {R"({"request":"send","rtu":7,"payload":"4F4"})", "payload: expected pairs of hex digits"},
        {R"({"request":"send","rtu":7,"payload":"ZZ"})", "payload: expected pairs of hex digits"},
        // U+1F600 (an emoji) has no GBK form.
        {R"({"request":"send","rtu":7,"desc":"\ud83d\ude00"})",
         "desc: text cannot be written in GBK"},
        {R"({"request":"send","rtu":7,"after":5})", "after: unknown key"},
        {R"({"request":"send","rtu":7,"colour":"red"})", "colour: unknown key"},
        {R"({"request":"command"})", "id: missing key"},
        {R"({"request":"command","id":0})", "id: value 0 out of range (at least 1)"},
        {R"({"request":"cancel","id":"3"})", "id: expected an integer"},
        {R"({"request":"status","verbose":true})", "verbose: unknown key"},
        {R"({"request":"watch","events":[]})",
         "events: expected a list of event kinds (outcome, frame, port, dial, log)"},
        {R"({"request":"watch","events":"outcome"})",
         "events: expected a list of event kinds (outcome, frame, port, dial, log)"},
        {R"({"request":"watch","events":["lost"]})",
         "events: unknown event kind \"lost\" (expected outcome, frame, port, dial or log)"},
        {R"({"request":"watch","events":[1]})",
         "events: unknown event kind 1 (expected outcome, frame, port, dial or log)"},
        // A key with a newline in it cannot break the answer into two lines.
        {"{\"request\":\"status\",\"a\\nb\":1}", "a\\x0Ab: unknown key"},
        // A key given twice is refused, wherever it stands and whichever value comes last.
        {R"({"request":"send","rtu":12345,"rtu":7})", "rtu: duplicate key"},
        {R"({"request":"send","request":"status","rtu":7})", "request: duplicate key"},
        {R"({"request":"watch","events":["log"],"events":["frame"]})", "events: duplicate key"},
        {R"({"request":"send","rtu":7,"ref":"a","ref":"a"})", "ref: duplicate key"},
        {R"({"request":"send","rtu":7,"ref":"a/b"})",
         "ref: may hold only visible ASCII characters other than '+', '#' and '/' (a ref must "
         "not add topic levels or wildcards)"},
        {R"({"request":"send","rtu":7,"ref":5})", "ref: expected a string"},
        {R"({"request":"status","ref":"a"})", "ref: unknown key"},
    };
    for (const Case& c : cases) {
        ControlRequest r;
        std::string error;
        // EXPECT lets the loop go on, so one run reports every line that fails.
        EXPECT_FALSE(ReadRequestInto(c.line, r, error)) << c.line;
        // A line accepted by mistake fails here as well, because success leaves the error empty.
        EXPECT_EQ(error, c.error) << c.line;
    }
}

TEST(ControlRequest, ASendMayNameItselfWithARef) {
    ControlRequest r;
    std::string error;
    ASSERT_TRUE(ReadRequestInto(R"({"request":"send","rtu":7,"ref":"order-4711"})", r, error))
        << error;
    EXPECT_EQ(r.ref, "order-4711");
    // The same r is used again on purpose: "order-4711" from the first send must not carry over
    // into one that names no ref.
    ASSERT_TRUE(ReadRequestInto(R"({"request":"send","rtu":7})", r, error)) << error;
    EXPECT_EQ(r.ref, "");
}

// Keys of the same name in different objects are not duplicates.
TEST(ControlRequest, TheSameKeyInAnotherObjectIsNoDuplicate) {
    ControlRequest r;
    std::string error;
    // The inner "request" sits one level down, so the duplicate check must keep the keys of each
    // object apart. The line is still refused, but for x, which a status does not know.
    EXPECT_FALSE(ReadRequestInto(R"({"request":"status","x":{"request":1}})", r, error));
    EXPECT_EQ(error, "x: unknown key");
}

// An error names what is wrong without echoing a value of any length or depth in full.
TEST(ControlRequest, AnEchoedValueIsCut) {
    // This is valid JSON nested 10,000 deep, so the parser must cope with the depth, and echoing
    // the value in full would take 20,000 characters.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    const std::string longName(60000, 'x');
    // The long value stands in turn as an event kind, a request name and a key, the three places
    // where an error repeats what the client wrote.
    const std::string lines[] = {
        R"({"request":"watch","events":[)" + deep + "]}",
        R"({"request":")" + longName + R"("})",
        R"({"request":"status",")" + longName + R"(":1})",
    };
    for (const std::string& line : lines) {
        ControlRequest r;
        std::string error;
        EXPECT_FALSE(ReadRequestInto(line, r, error)) << line.substr(0, 40);
        // The limit leaves room for the field name, the fixed wording and a shortened value. The
        // failure messages are cut too, so a failing run does not print 60,000 characters.
        EXPECT_LT(error.size(), 200u) << error.substr(0, 200);
        // The dots tell the client that the value was shortened and is not the whole of what it
        // sent.
        EXPECT_NE(error.find("..."), std::string::npos) << error.substr(0, 200);
        // An answer is one line, so a newline inside it would be read as the start of another
        // answer.
        EXPECT_EQ(ControlErrorLine(error).find('\n'), std::string::npos);
    }
}

TEST(ControlRequest, InvalidUtf8IsNotJson) {
    ControlRequest r;
    std::string error;
    // The byte FF cannot occur in UTF-8. The literal is not a raw string because there \xFF would
    // be four ordinary characters.
    EXPECT_FALSE(ReadRequestInto("{\"request\":\"send\",\"rtu\":7,\"desc\":\"\xFF\"}", r, error));
    // The whole line is refused before any field is looked at, unlike the emoji above, which is
    // valid text and fails only at desc for want of a GBK form.
    EXPECT_EQ(error, "not JSON: expected one object per line");
}

}  // namespace
