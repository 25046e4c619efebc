// The runner's configuration: broken files are refused with "FILE:LINE: key: what", a valid
// file ends up in the host store.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HostRunner.h"
#include "config/ConfigCrossChecks.h"
#include "config/HostStoreFiller.h"
#include "config/RunnerConfig.h"
#include "host/CommChannel.h"
#include "host/RtuRecords.h"
#include "tests/support/LoadedConfig.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;

namespace {

// A configuration file for the length of one test.
class TempFile {
public:
    // The path is built from the directory, so the member initialisers depend on the order in
    // which the fields are declared. The stream is a temporary that ends with its statement: the
    // content is flushed and the file closed before a test opens it. Binary mode and the string's
    // own length keep the bytes as given, which the byte order marks and the NUL bytes of the
    // UTF-16 and UTF-32 cases need.
    explicit TempFile(const std::string& content)
        : m_dir("runner_config"), m_path(m_dir.Path("qvrhost.toml")) {
        std::ofstream(m_path, std::ios::binary) << content;
    }
    // The reference lasts as long as the TempFile, so the object must outlive the load that uses
    // it; a temporary is enough where the load is part of the same full expression.
    const std::string& path() const { return m_path; }

private:
    // Must stay declared before m_path: members are initialised in this order, and the path is
    // asked of the directory.
    ScratchDir m_dir;
    std::string m_path;
};

// Lines 1-9: two ports, a channel on port 1, an RTU it serves.
const std::string kBase =
    "[[port]]\n"                 // 1
    "number = 1\n"               // 2
    "device = \"/dev/ttyS1\"\n"  // 3
    "[[port]]\n"                 // 4
    "number = 2\n"               // 5
    "device = \"/dev/ttyS2\"\n"  // 6
    "[[channel]]\n"              // 7
    "name = \"a\"\n"             // 8
    "port = 1\n";                // 9
// The line numbers hold when this text follows kBase directly. The call settings name port 1, the
// port of channel "a", and not the channel's name, so the RTU still finds its channel when
// WithName() renames it.
const std::string kRtu7 =
    "[[rtu]]\n"                           // 10
    "id = 7\n"                            // 11
    "address = 7\n"                       // 12
    "callset = \"GPRS_SERIAL(COM1)\"\n";  // 13

// The text as Notepad's "Unicode" (UTF-16 little-endian) and its big-endian form write it,
// byte order mark first; ASCII text only.
std::string Utf16(const std::string& ascii, bool bigEndian) {
    // Neither mark contains a NUL, so building the string from a plain literal keeps both bytes.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
        // The braces choose the constructor that takes a list of characters, giving two bytes, one
        // of them NUL. With parentheses the first value would be a repeat count: string(c, '\0')
        // would be c NULs. For '[' (0x5B) the little-endian form is 5B 00 and the big-endian form
        // 00 5B.
        out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

// One refused file. The text in "what" also becomes the test's name, so two cases may not differ
// in punctuation alone.
struct BrokenCase {
    const char* what;
    std::string content;
    std::string expected;  // after "FILE:"
};

// Carries no state; it ties the parameter type to the test below, which runs once for each case of
// the table.
class BrokenConfig : public ::testing::TestWithParam<BrokenCase> {};

// Goes through the file system like a real start: the content is written out, loaded, and the
// message compared from its beginning.
TEST_P(BrokenConfig, IsRefusedWithFileLineAndKey) {
    TempFile file(GetParam().content);
    RunnerConfig config;
    std::string error;
    EXPECT_FALSE(LoadConfigInto(file.path(), config, error));
    // A reverse search from position 0 can match only at position 0, so this asks whether the
    // message starts with the expected text. The rest stays open: "1: syntax: " does not tie the
    // test to the parser's wording. The UTF-16 and UTF-32 cases begin with a space instead of a
    // number, because their message follows "FILE:" without a line.
    EXPECT_EQ(error.rfind(file.path() + ":" + GetParam().expected, 0), 0u) << error;
    // The quoted key with a newline depends on this: the key has to come out as a\x0Ab, or one
    // error would spread over two lines.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
}

INSTANTIATE_TEST_SUITE_P(
    Runner, BrokenConfig,
    ::testing::Values(
        BrokenCase{"syntax", "[host\ntick_ms = 1\n", "1: syntax: "},
        BrokenCase{"key given twice", "[host]\ntick_ms = 1\ntick_ms = 2\n", "3: syntax: "},
        BrokenCase{"unknown section", "[hots]\ntick_ms = 1\n", "1: hots: unknown key"},
        BrokenCase{"unknown key", "[host]\ntick = 5\n", "2: host.tick: unknown key"},
        BrokenCase{"quoted key with a newline", "[host]\n\"a\\nb\" = 1\n",
                   "2: host.a\\x0Ab: unknown key"},
        BrokenCase{"wrong type", "[host]\ntick_ms = \"fast\"\n",
                   "2: host.tick_ms: expected an integer"},
        BrokenCase{"zero tick", "[host]\ntick_ms = 0\n", "2: host.tick_ms: value 0 out of range"},
        BrokenCase{"host as array", "[[host]]\ntick_ms = 1\n", "1: host: expected a [host] table"},
        BrokenCase{"port as table", "[port]\nnumber = 1\n", "1: port: expected [[port]] tables"},
        BrokenCase{"missing device", "[[port]]\nnumber = 1\n", "1: port.device: missing key"},
        BrokenCase{"bad baud rate", "[[port]]\nnumber = 1\ndevice = \"/dev/x\"\nbaud = 12345\n",
                   "4: port.baud: baud rate 12345 is not a standard rate"},
        BrokenCase{"bad format", "[[port]]\nnumber = 1\ndevice = \"/dev/x\"\nformat = \"9X1\"\n",
                   "4: port.format: "},
        BrokenCase{"duplicate port", kBase + "[[port]]\nnumber = 2\ndevice = \"/dev/ttyS3\"\n",
                   "10: port.number: duplicate port 2 (first at line 4)"},
        BrokenCase{"duplicate channel name", kBase + "[[channel]]\nname = \"a\"\nport = 2\n",
                   "11: channel.name: duplicate channel name \"a\""},
        BrokenCase{"same type and port", kBase + "[[channel]]\nname = \"b\"\nport = 1\n",
                   "10: channel.port: channel \"b\" has the same type and port as \"a\""},
        BrokenCase{"unconfigured port", kBase + "[[channel]]\nname = \"b\"\nport = 5\n",
                   "10: channel.port: no [[port]] with number 5"},
        BrokenCase{"wrong protocol list", kBase + "protocols = [\"LINK\", 3]\n",
                   "10: channel.protocols: expected an array of strings"},
        BrokenCase{"callset names no channel",
                   kBase + "[[rtu]]\nid = 7\naddress = 7\ncallset = \"GPRS_SERIAL(COM2)\"\n",
                   "10: rtu.callset: names no configured channel"},
        BrokenCase{
            "callset names two channels",
            kBase + "[[channel]]\nname = \"b\"\nport = 2\n" +
                "[[rtu]]\nid = 7\naddress = 7\ncallset = \"GPRS_SERIAL(COM1);GPRS_SERIAL(COM2)\"\n",
            "13: rtu.callset: names 2 channels"},
        BrokenCase{"duplicate RTU", kBase + kRtu7 + kRtu7, "14: rtu.id: duplicate RTU 7"},
        BrokenCase{"address beyond two bytes",
                   kBase + "[[rtu]]\nid = 7\naddress = 65536\ncallset = \"GPRS_SERIAL(COM1)\"\n",
                   "10: rtu.address: must be at most 65535"},
        BrokenCase{"missing callset", kBase + "[[rtu]]\nid = 7\naddress = 7\n",
                   "10: rtu.callset: missing key"},
        BrokenCase{"command for unknown RTU", kBase + kRtu7 + "[[command]]\nrtu = 8\n",
                   "14: command.rtu: no [[rtu]] with id 8"},
        BrokenCase{"bad payload", kBase + kRtu7 + "[[command]]\nrtu = 7\npayload = \"0G\"\n",
                   "16: command.payload: expected pairs of hex digits"},
        BrokenCase{"no attempts", kBase + kRtu7 + "[[command]]\nrtu = 7\nattempts = 0\n",
                   "16: command.attempts: value 0 out of range"},
        BrokenCase{"UTF-16 little-endian", Utf16(kBase, false),
                   " the file is UTF-16 (Notepad's \"Unicode\"); save it as UTF-8"},
        BrokenCase{"UTF-16 big-endian", Utf16(kBase, true),
                   " the file is UTF-16 (Notepad's \"Unicode\"); save it as UTF-8"},
        BrokenCase{"UTF-32 little-endian", std::string("\xFF\xFE\0\0[\0\0\0", 8),
                   " the file is UTF-32; save it as UTF-8"},
        BrokenCase{"text without GBK form",
                   kBase + kRtu7 + "[[command]]\nrtu = 7\ndesc = \"\xF0\x9F\x98\x80\"\n",
                   "16: command.desc: text cannot be written in GBK"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in the name of a parameterised
        // test, and the names must differ. "key given twice" becomes key_given_twice.
        std::string name;
        for (char c : std::string(info.param.what)) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char above 0x7F may be.
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// A channel name is printed as the source of its lines and names its log file: a hostile
// one could forge log lines or pass for an RTU. kBase names its channel on line 8.
std::string WithName(const std::string& tomlName) {
    // Works on a copy, so kBase stays as it is for the other tests.
    std::string base = kBase;
    base.replace(base.find("name = \"a\""), 10, "name = " + tomlName);
    return base;
}

// The refusal expected for a device name. The name appears as the user wrote it, with its case,
// extension, trailing dots and spaces, and not reduced to the device it stands for.
std::string DeviceName(const std::string& name) {
    return "\"" + name +
           "\" is a Windows device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with any "
           "extension): on Windows its log file would be that device";
}

// One channel name with its verdict. Accepted and refused names share the table so that the near
// misses stand beside the rule they just escape.
struct NameCase {
    const char* what;
    std::string tomlName;  // as written in the file
    std::string expected;  // after "FILE:8: channel.name: "; empty: accepted
};

// A fixture of its own, since a parameterised fixture has a single parameter type.
class ChannelName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ChannelName, IsCheckedBeforeAnythingPrintsIt) {
    // RTU 7 is configured here, while RTU 12 and RTU -3 are not; their names are refused all the
    // same, so the rule goes by the form of the name and not by the RTUs in the file.
    TempFile file(WithName(GetParam().tomlName) + kRtu7);
    RunnerConfig config;
    std::string error;
    const bool loaded = LoadConfigInto(file.path(), config, error);
    // An empty expectation means the name must load; the comparison of messages below applies to
    // refusals.
    if (GetParam().expected.empty()) {
        EXPECT_TRUE(loaded) << error;
        return;
    }
    EXPECT_FALSE(loaded);
    // Compared in full, not just at the start as in BrokenConfig, because how the name is quoted
    // back is part of what is tested.
    EXPECT_EQ(error, file.path() + ":8: channel.name: " + GetParam().expected);
    for (const char c : error) {
        // The message repeats the refused name, so it must have been escaped: ESC appears as the
        // four characters \x1B. The cast matters where char is signed; without it the bytes of
        // UTF-8 text would be negative and count as control bytes.
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << error;
    }
}

// The doubled backslashes leave TOML escapes in the file, so the control bytes arise when the
// loader decodes them. The limits are tested from both sides: 64 bytes pass and 65 do not, COM1
// and COM9 are devices and COM0 and COM10 are not. A device is recognised by the part before the
// first dot, without trailing spaces and in any case: "nul .a.b" counts as NUL, while "a.CON" does
// not count. "RTU 07" passes because RTU 7 writes its source without the zero.
INSTANTIATE_TEST_SUITE_P(
    Runner, ChannelName,
    ::testing::Values(
        NameCase{"escape and newline",
                 "\"x\\u001B]0;pwned\\u0007\\n2024-01-01 00:00:00 RTU 7: OK\"",
                 "\"x\\x1B]0;pwned\\x07\\x0A2024-01-01 00:00:00 RTU 7: OK\" holds a control "
                 "byte; a channel name must be printable"},
        NameCase{"tab", "\"a\\tb\"",
                 "\"a\\x09b\" holds a control byte; a channel name must be "
                 "printable"},
        NameCase{"delete", "\"a\\u007F\"",
                 "\"a\\x7F\" holds a control byte; a channel name must be printable"},
        NameCase{"carriage return", "\"ok\\r\"",
                 "\"ok\\x0D\" holds a control byte; a channel name must be printable"},
        NameCase{"empty", "\"\"", "must not be empty"},
        NameCase{"65 bytes", "\"" + std::string(65, 'n') + "\"", "is 65 bytes long; at most 64"},
        // 22 characters of three UTF-8 bytes each: 66 bytes in the file.
        NameCase{"66 bytes of Chinese",
                 "\"" +
                     [] {
                         // Built in a lambda that is called on the spot, as the case needs a
                         // finished string. Counted in characters the name would pass with 22; it
                         // is the byte count that exceeds 64.
                         std::string s;
                         for (int i = 0; i < 22; ++i) {
                             s += "\xE6\x8B\xA8";
                         }
                         return s;
                     }() +
                     "\"",
                 "is 66 bytes long; at most 64"},
        NameCase{"an RTU's source", "\"RTU 7\"", "\"RTU 7\" is the log source of RTU 7"},
        NameCase{"an unconfigured RTU's source", "\"RTU 12\"",
                 "\"RTU 12\" is the log source of RTU 12"},
        NameCase{"a negative RTU id's source", "\"RTU -3\"",
                 "\"RTU -3\" is the log source of RTU -3"},
        NameCase{"an RTU's log file", "\"RTU_7\"",
                 "\"RTU_7\" would write to RTU_7.log, the log file of RTU 7"},
        NameCase{"an RTU's log file through a slash", "\"RTU/7\"",
                 "\"RTU/7\" would write to RTU_7.log, the log file of RTU 7"},
        NameCase{"CON", "\"CON\"", DeviceName("CON")},
        NameCase{"prn lower case", "\"prn\"", DeviceName("prn")},
        NameCase{"Aux mixed case", "\"Aux\"", DeviceName("Aux")},
        NameCase{"NUL with extension", "\"NUL.log\"", DeviceName("NUL.log")},
        NameCase{"COM1", "\"COM1\"", DeviceName("COM1")},
        NameCase{"COM3", "\"COM3\"", DeviceName("COM3")},
        NameCase{"com9 with extension", "\"com9.txt\"", DeviceName("com9.txt")},
        NameCase{"LPT1", "\"LPT1\"", DeviceName("LPT1")},
        NameCase{"lpt9", "\"lpt9\"", DeviceName("lpt9")},
        NameCase{"CON with trailing dot", "\"CON.\"", DeviceName("CON.")},
        NameCase{"AUX with trailing dots", "\"AUX..\"", DeviceName("AUX..")},
        NameCase{"COM2 with trailing space", "\"COM2 \"", DeviceName("COM2 ")},
        NameCase{"NUL space before extension", "\"nul .a.b\"", DeviceName("nul .a.b")},
        NameCase{"COM0 is no device", "\"COM0\"", ""},
        NameCase{"COM10 is no device", "\"COM10\"", ""},
        NameCase{"LPT is no device", "\"LPT\"", ""},
        NameCase{"CONSOLE is no device", "\"CONSOLE\"", ""},
        NameCase{"device name inside", "\"a.CON\"", ""},
        NameCase{"device name after a space", "\"x COM3\"", ""},
        NameCase{"device name with underscore", "\"COM3_a\"", ""},
        NameCase{"64 bytes", "\"" + std::string(64, 'n') + "\"", ""},
        NameCase{"Chinese", "\"\xE6\x8B\xA8\xE5\x8F\xB7 1\"", ""},
        NameCase{"leading zero is no RTU's", "\"RTU 07\"", ""},
        NameCase{"RTU alone", "\"RTU\"", ""}, NameCase{"lower case", "\"rtu 7\"", ""},
        NameCase{"RTU and text", "\"RTU 7 spare\"", ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
        // The same mapping as for BrokenConfig: "an RTU's log file" becomes an_RTU_s_log_file. A
        // new case needs a description that still differs from the others after this replacement.
        std::string name;
        for (char c : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(RunnerConfig, TwoChannelsMayNotShareALogFile) {
    TempFile file(WithName("\"a b\"") + "[[channel]]\nname = \"a_b\"\nport = 2\n");
    RunnerConfig config;
    std::string error;
    EXPECT_FALSE(LoadConfigInto(file.path(), config, error));
    EXPECT_EQ(error, file.path() +
                         ":11: channel.name: \"a_b\" would write to a_b.log, the log file of "
                         "channel \"a b\" (line 8)");
}

// Notepad's "UTF-8 with BOM": the mark is no part of the text.
TEST(RunnerConfig, Utf8ByteOrderMarkIsRead) {
    TempFile file("\xEF\xBB\xBF" + kBase);
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigInto(file.path(), config, error)) << error;
    // Stops the test here if the number is wrong, because the next line indexes the list.
    ASSERT_EQ(config.channels.size(), 1u);
    EXPECT_EQ(config.channels[0].name, "a");
}

// No line number can be given for a file that was not opened, so the test asks for the path and a
// colon and leaves the reason open.
TEST(RunnerConfig, UnreadableFileIsReportedWithItsName) {
    RunnerConfig config;
    std::string error;
    EXPECT_FALSE(LoadConfigInto("/nonexistent/qvrhost.toml", config, error));
    EXPECT_EQ(error.rfind("/nonexistent/qvrhost.toml:", 0), 0u) << error;
}

// Names of channel types and protocols are checked in two stages. LoadConfigInto accepts unknown
// ones, since it has no list to compare with; CheckRegisteredNames then gets two predicates, one
// for types and one for protocols, and reports the first name they reject. The call settings must
// use the misspelt type too, or the load would already fail with "names no configured channel".
TEST(RunnerConfig, UnknownChannelTypeAndProtocolAreRefusedOnceThePlugInsAreKnown) {
    TempFile file(kBase + "type = \"GPRS_SERIALX\"\n" + "protocols = [\"LINK\", \"NOPE\"]\n" +
                  "[[rtu]]\nid = 7\naddress = 7\ncallset = \"GPRS_SERIALX(COM1)\"\n" +
                  "[[command]]\nrtu = 7\nprotocol = \"OTHER\"\n");
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigInto(file.path(), config, error)) << error;

    // Makes a predicate that accepts exactly one name. The inner lambda copies the pointer, which
    // stays valid because the names passed are string literals.
    const auto known = [](const char* name) { return [name](const Text& t) { return t == name; }; };
    // The protocols NOPE and OTHER are unknown here as well, yet the type is reported: the order
    // is channel type, channel protocols, command protocol. The following checks accept one more
    // name at a time to reach the next error.
    EXPECT_EQ(CheckRegisteredNames(config, known("GPRS_SERIAL"), known("LINK")).error(),
              file.path() + ":10: channel.type: unknown channel type \"GPRS_SERIALX\"");
    EXPECT_EQ(CheckRegisteredNames(config, known("GPRS_SERIALX"), known("LINK")).error(),
              file.path() + ":11: channel.protocols: unknown protocol \"NOPE\"");
    const auto linkOrNope = [](const Text& t) { return t == "LINK" || t == "NOPE"; };
    EXPECT_EQ(CheckRegisteredNames(config, known("GPRS_SERIALX"), linkOrNope).error(),
              file.path() + ":18: command.protocol: unknown protocol \"OTHER\"");
}

// Runs the whole runner instead of the loader: the channel refers to port 9, which has no [[port]]
// table, and the result has to come back as the exit code 2.
TEST(RunnerConfig, ABrokenFileMakesTheRunnerExitWith2) {
    TempFile file("[[channel]]\nname = \"x\"\nport = 9\n");
    RunSettings settings;
    settings.configPath = file.path();
    settings.pluginDirs = {"/nonexistent"};
    EXPECT_EQ(RunHost(settings), 2);
}

// Follows one file through both steps: LoadConfigInto turns the text into a RunnerConfig,
// FillHostStore turns that into host records, and the records are read back through the host's own
// lookups. Keys left out of the file show the defaults on the way.
TEST(RunnerConfig, AValidFileFillsTheHostStoreInGbkWithDefaults) {
    // The store is reached through static functions and so is shared by the tests of this process;
    // the guard stands before anything that fills it.
    StoreReset reset;
    // "拨号信道" (dial channel) in UTF-8 in the file.
    TempFile file(
        "[host]\ntick_ms = 20\nreply_timeout = 9\n"
        "[[port]]\nnumber = 1\ndevice = \"/dev/ttyS1\"\nbaud = 19200\nformat = \"7E2\"\n"
        "[[port]]\nnumber = 3\ndevice = \"/dev/ttyS3\"\ndial_timeout = 5\nhangup_after = 0\n"
        "[[channel]]\nname = \"\xE6\x8B\xA8\xE5\x8F\xB7\xE4\xBF\xA1\xE9\x81\x93\"\nport = 1\n"
        "param = \"SLEEP:20\"\ndial = \"DIALPORT:3,DIALTYPE:PSTN\"\ncmd_interval = 2\n"
        "protocols = [\"LINK\", \"X\"]\n"
        "[[rtu]]\nid = 7\naddress = 0x0107\ncallset = \"A;GPRS_SERIAL(COM1);B\"\n"
        "[[command]]\nrtu = 7\nphone = \"123\"\nkind = 1\npayload = \"0a 10\"\nafter = 4\n");
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigInto(file.path(), config, error)) << error;
    EXPECT_EQ(config.host.tickMs, 20);
    EXPECT_EQ(config.host.replyTimeout, 9);
    ASSERT_EQ(config.ports.size(), 2u);
    EXPECT_EQ(config.ports[0].settings.baud, 19200);
    // The format "7E2" is taken apart here: 7 data bits, even parity, 2 stop bits.
    EXPECT_EQ(config.ports[0].settings.dataBits, 7);
    EXPECT_EQ(config.ports[0].settings.parity, Parity::Even);
    EXPECT_EQ(config.ports[0].settings.stopBits, StopBits::Two);
    EXPECT_EQ(config.ports[1].dialTimeout, 5);
    // Zero is a valid value that has to survive as written and not be replaced by a default.
    EXPECT_EQ(config.ports[1].hangupAfter, 0);
    ASSERT_EQ(config.channels.size(), 1u);
    // Taken from DIALPORT:3 in the dial text, and therefore different from the channel's own port
    // 1.
    EXPECT_EQ(config.channels[0].DialPort(), 3);
    ASSERT_EQ(config.commands.size(), 1u);
    const CommandConfig& cmd = config.commands[0];
    // The command in the file names no protocol; LINK is filled in, just as attempts and exclusive
    // below get values the file does not mention.
    EXPECT_EQ(cmd.protocol, "LINK");
    EXPECT_EQ(cmd.kind, 1);
    // Lower-case digits and a space between the pairs are accepted: "0a 10" gives the two bytes 0A
    // and 10.
    EXPECT_EQ(cmd.payload, (ByteBuffer{0x0A, 0x10}));
    EXPECT_EQ(cmd.after, 4);
    EXPECT_EQ(cmd.attempts, 3);
    EXPECT_FALSE(cmd.exclusive);
    // The result is a position in config.channels, not a port: RTU 7 names GPRS_SERIAL(COM1) in
    // the middle of its call settings, and the first channel matches with the default type.
    EXPECT_EQ(config.ChannelOfRtu(7), 0);

    FillHostStore(config);
    // The store holds names in GBK: the four characters take 8 bytes here against 12 in the UTF-8
    // file. A lookup with the bytes from the file would not find the record.
    const Text gbkName = "\xB2\xA6\xBA\xC5\xD0\xC5\xB5\xC0";
    EXPECT_EQ(CCommChannel::GetName(1, "GPRS_SERIAL", 0), gbkName);
    // The record handed out belongs to the caller, hence the unique_ptr.
    std::unique_ptr<CCommChannel> record(CCommChannelRT::GetCommChannelRT(gbkName));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->m_strType, "GPRS_SERIAL");
    EXPECT_EQ(record->m_nPort, 1);
    EXPECT_EQ(record->m_nCmdInterval, 2);
    EXPECT_EQ(record->m_strParam, "SLEEP:20");
    EXPECT_EQ(record->m_strDialSet, "DIALPORT:3,DIALTYPE:PSTN");
    StringList protocols;
    EXPECT_EQ(GetAggArray(gbkName, protocols), 2);
    // The order of the list in the file is kept. "X" gets this far because nothing has compared it
    // with registered protocols.
    EXPECT_EQ(protocols, (StringList{"LINK", "X"}));

    std::unique_ptr<CRTUDef> def(CRTUDefRT::GetRTUDefRT(7));
    ASSERT_TRUE(def);
    // The address (263) differs from the id on purpose, so that a mix-up of the two would show.
    EXPECT_EQ(def->m_nAddress, 0x0107);
    EXPECT_EQ(def->m_strCallSet, "A;GPRS_SERIAL(COM1);B");
    // A plain pointer, unlike the definition above: the state stays in the store and must not be
    // deleted here.
    const CRTUState* state = CRTUState::GetRTUState(7);
    ASSERT_TRUE(state);
    // An RTU that has not yet been heard starts with the default time and with its flags cleared.
    EXPECT_EQ(state->m_tmLastContact, DateTime());
    EXPECT_FALSE(state->m_bAwake || state->m_bDialing || state->m_bBusy);
}

// An RTU's channel is the first whose identity ("TYPE(COMn)") its call settings name; an RTU
// defined twice keeps looking in its later definitions while the earlier find none.
TEST(RunnerConfig, AnRtusChannelIsTheFirstItsCallSettingsName) {
    RunnerConfig config;
    const struct {
        Text type;
        // The position in this list is the channel number expected below. COM1 and COM10 stand
        // side by side to show that the closing bracket belongs to the identity: "COM10)" must not
        // match port 1.
        int port;
    } channels[] = {{"GPRS_SERIAL", 1}, {"GPRS_SERIAL", 10}, {"TCP", 1}, {"GPRS_SERIAL", 2}};
    for (const auto& c : channels) {
        ChannelConfig ch;
        ch.type = c.type;
        ch.port = c.port;
        config.channels.push_back(ch);
    }
    // Ids 4 and 5 appear twice on purpose. The loader refuses a duplicate RTU, so such a
    // configuration is put together by hand here.
    const struct {
        int id;
        Text callset;
    } rtus[] = {
        {1, "GPRS_SERIAL(COM10)"},
        {2, "GPRS_SERIAL(COM2);TCP(COM1)"},  // the channels' order decides, not the text's
        {3, "GPRS_SERIAL(COM3)"},
        {4, "none"},
        {4, "GPRS_SERIAL(COM2)"},
        {5, "GPRS_SERIAL(COM1)"},
        {5, "TCP(COM1)"},
    };
    for (const auto& r : rtus) {
        RtuConfig rtu;
        rtu.id = r.id;
        rtu.callset = r.callset;
        config.rtus.push_back(rtu);
    }
    // RTU 2 names channels 3 and 2 in that order and gets 2, the lower position. RTU 4 finds
    // nothing in its first definition and 3 through its second. RTU 5 is settled by its first
    // definition, so the later TCP one changes nothing. -1 stands for no channel, both for RTU 3,
    // whose port is not there, and for RTU 6, which is not defined.
    const struct {
        int id;
        int channel;
    } cases[] = {{1, 1}, {2, 2}, {3, -1}, {4, 3}, {5, 0}, {6, -1}};
    // Built after the configuration is complete. The prepared index and the direct search have to
    // give the same answer, so both are asked for each case.
    const RtuChannels index(config);
    for (const auto& c : cases) {
        EXPECT_EQ(index.Of(c.id), c.channel) << "RTU " << c.id;
        EXPECT_EQ(config.ChannelOfRtu(c.id), c.channel) << "RTU " << c.id;
    }
}

// -1 means that the text has no DIALPORT key, whose spelling is case-sensitive. A key that is
// there but gives 0 or no number yields 1, while -2 is passed on as it stands. The first key wins
// when there are two. 4294967297 is 2^32 + 1, so a plain cut to 32 bits would give 1 instead of
// the limit.
TEST(RunnerConfig, DialPortIsReadAsTheChannelReadsIt) {
    const struct {
        const char* dial;
        int port;
    } cases[] = {{"", -1},
                 {"DIALPORT:4", 4},
                 {"DIALPORT:0", 1},
                 {"DIALPORT:x", 1},
                 {"X,DIALPORT: 12,Y", 12},
                 {"dialport:4", -1},
                 {"DIALPORT:-2", -2},
                 // Beyond the 32-bit range the channel dials the nearest limit; so does the runner.
                 {"DIALPORT:4294967297", 2147483647},
                 {"DIALTYPE:PSTN,DIALPORT:+7,DIALPORT:8", 7}};
    for (const auto& c : cases) {
        ChannelConfig ch;
        ch.dial = c.dial;
        EXPECT_EQ(ch.DialPort(), c.port) << c.dial;
    }
}

// ---- [ledger] ----

TEST(RunnerConfig, BrokenLedgerTablesAreRefusedWithLineAndKey) {
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {"[[ledger]]\npath = \"x\"\n", "1: ledger: expected a [ledger] table"},
        {"[ledger]\nkeep_days = 0\n", "2: ledger.keep_days: value 0 out of range"},
        {"[ledger]\nkeep_in_memory = 0\n", "2: ledger.keep_in_memory: value 0 out of range"},
        {"[ledger]\npath = 3\n", "2: ledger.path: expected a string"},
        {"[ledger]\nfile = \"x\"\n", "2: ledger.file: unknown key"},
        {"[ledger]\npath = \"a\\u0000b\"\n", "2: ledger.path: a path cannot hold a NUL"},
    };
    for (const auto& c : cases) {
        TempFile file(c.content);
        RunnerConfig config;
        std::string error;
        EXPECT_FALSE(LoadConfigInto(file.path(), config, error)) << c.content;
        EXPECT_EQ(error.rfind(file.path() + ":" + c.expected, 0), 0u) << error;
    }
}

// ---- [logs] ----

TEST(RunnerConfig, TheLogsTableGivesTheSizeLimitAndTheFilesKept) {
    const struct {
        const char* name;
        std::string content;
        // 64 bits wide, as the limit may exceed 4 GB. The units are powers of two: "10M" is
        // 10485760 and "512kb" 524288. The 4G row needs the ull suffix, because 4u << 30 would
        // wrap to 0.
        std::uint64_t maxSize;
        int keep;
    } cases[] = {
        {"defaults", "", kDefaultLogMaxSize, kDefaultLogKeep},
        {"empty table", "[logs]\n", kDefaultLogMaxSize, kDefaultLogKeep},
        {"megabytes", "[logs]\nmax_size = \"10M\"\n", 10u << 20, kDefaultLogKeep},
        {"kilobytes, lower case, B", "[logs]\nmax_size = \"512kb\"\nkeep = 2\n", 512u << 10, 2},
        {"gigabytes past 32 bits", "[logs]\nmax_size = \"4G\"\n", 4ull << 30, kDefaultLogKeep},
        {"bytes as a number", "[logs]\nmax_size = 65536\n", 65536, kDefaultLogKeep},
        {"bytes as text", "[logs]\nmax_size = \"2048B\"\n", 2048, kDefaultLogKeep},
        {"off", "[logs]\nmax_size = 0\nkeep = 0\n", 0, 0},
        {"most kept", "[logs]\nkeep = 999\n", kDefaultLogMaxSize, 999},
    };
    // An empty file is a valid configuration, and an empty [logs] table gives the same defaults as
    // no table.
    for (const auto& c : cases) {
        TempFile file(c.content);
        RunnerConfig config;
        std::string error;
        ASSERT_TRUE(LoadConfigInto(file.path(), config, error)) << c.name << ": " << error;
        EXPECT_EQ(config.logs.maxSize, c.maxSize) << c.name;
        EXPECT_EQ(config.logs.keep, c.keep) << c.name;
    }
}

// Numbers and texts take different ways: -5 is an integer out of range, "-1" is a text that is no
// size. Both cases of 99999999999 or more pass the form but exceed 64 bits, the second only after
// multiplying by 2^30. 100 is too small although 0 is allowed, as 0 switches the limit off.
TEST(RunnerConfig, BrokenLogsTablesAreRefusedWithLineAndKey) {
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {"[[logs]]\nkeep = 1\n", "1: logs: expected a [logs] table"},
        {"[logs]\nmax_size = \"10X\"\n", "2: logs.max_size: unknown size unit \"X\""},
        {"[logs]\nmax_size = \"M\"\n", "2: logs.max_size: expected a size such as"},
        {"[logs]\nmax_size = \"10 M\"\n", "2: logs.max_size: expected a size such as"},
        {"[logs]\nmax_size = \"-1\"\n", "2: logs.max_size: expected a size such as"},
        {"[logs]\nmax_size = \"10MiB\"\n", "2: logs.max_size: expected a size such as"},
        {"[logs]\nmax_size = 100\n", "2: logs.max_size: size 100 too small"},
        {"[logs]\nmax_size = -5\n", "2: logs.max_size: value -5 out of range"},
        {"[logs]\nmax_size = \"99999999999999999999\"\n", "2: logs.max_size: size"},
        {"[logs]\nmax_size = \"99999999999G\"\n", "2: logs.max_size: size"},
        {"[logs]\nmax_size = 1.5\n", "2: logs.max_size: expected a string"},
        {"[logs]\nkeep = -1\n", "2: logs.keep: value -1 out of range"},
        {"[logs]\nkeep = 1000\n", "2: logs.keep: value 1000 out of range (at most 999)"},
        {"[logs]\nkeep = \"3\"\n", "2: logs.keep: expected an integer"},
        {"[logs]\nrotate = 3\n", "2: logs.rotate: unknown key"},
    };
    for (const auto& c : cases) {
        TempFile file(c.content);
        RunnerConfig config;
        // A new configuration for each case, so no values are carried over from the one before.
        std::string error;
        EXPECT_FALSE(LoadConfigInto(file.path(), config, error)) << c.content;
        EXPECT_EQ(error.rfind(file.path() + ":" + c.expected, 0), 0u) << error;
    }
}

// The loader has to tell a missing phone from an empty one, which the text alone cannot show since
// both are "". phoneGiven carries the difference.
TEST(RunnerConfig, AnRtuMayNameTheTextAddressItAnswersTo) {
    TempFile file(kBase + kRtu7 +
                  "[[rtu]]\nid = 8\naddress = 8\ncallset = \"GPRS_SERIAL(COM1)\"\n" +
                  "phone = \"\"\n");
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigInto(file.path(), config, error)) << error;
    ASSERT_EQ(config.rtus.size(), 2u);
    EXPECT_FALSE(config.rtus[0].phoneGiven);
    EXPECT_TRUE(config.rtus[1].phoneGiven) << "an empty text address is an address too";
    EXPECT_EQ(config.rtus[1].phone, "");

    TempFile wrong(kBase + "[[rtu]]\nid = 7\naddress = 7\ncallset = \"GPRS_SERIAL(COM1)\"\n" +
                   "phone = 77\n");
    EXPECT_FALSE(LoadConfigInto(wrong.path(), config, error));
    // Searched anywhere in the message, so this check covers the key and the reason but not the
    // line.
    EXPECT_NE(error.find("rtu.phone: expected a string"), std::string::npos) << error;
}

// ---- [control] ----

TEST(RunnerConfig, TheControlTableGivesTheSocketAndItsGroup) {
    TempFile good("[control]\nsocket = \"/run/q/c.sock\"\ngroup = \"qvrops\"\n");
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigInto(good.path(), config, error)) << error;
    EXPECT_EQ(config.control.socket, "/run/q/c.sock");
    EXPECT_EQ(config.control.group, "qvrops");
    EXPECT_EQ(config.control.groupLine, 3);
    EXPECT_EQ(config.control.idleTimeout, 60) << "the default";

    // The Windows runner's pipe, with the line of its key for --check's message.
    TempFile pipe("[control]\ngroup = \"Users\"\npipe = '\\\\.\\pipe\\site-a'\n");
    ASSERT_TRUE(LoadConfigInto(pipe.path(), config, error)) << error;
    EXPECT_EQ(config.control.pipe, "\\\\.\\pipe\\site-a");
    EXPECT_EQ(config.control.pipeLine, 3);

    // Zero is a real setting, distinct from a missing key, which gives 60. The first value refused
    // is -1, in the table below.
    TempFile idle("[control]\nidle_timeout = 0\n");
    ASSERT_TRUE(LoadConfigInto(idle.path(), config, error)) << error;
    EXPECT_EQ(config.control.idleTimeout, 0) << "never";

    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {"[[control]]\nsocket = \"x\"\n", "1: control: expected a [control] table"},
        {"[control]\nsocket = 3\n", "2: control.socket: expected a string"},
        {"[control]\ngroup = 100\n", "2: control.group: expected a string"},
        {"[control]\nmode = \"0666\"\n", "2: control.mode: unknown key"},
        {"[control]\nidle_timeout = -1\n",
         "2: control.idle_timeout: value -1 out of range (at least 0)"},
        {"[control]\n\nsocket = \"a\\u0000b\"\n", "3: control.socket: a path cannot hold a NUL"},
        {"[control]\npipe = 7\n", "2: control.pipe: expected a string"},
        {"[control]\n\npipe = \"a\\u0000b\"\n", "3: control.pipe: a pipe name cannot hold a NUL"},
    };
    for (const auto& c : cases) {
        TempFile file(c.content);
        EXPECT_FALSE(LoadConfigInto(file.path(), config, error)) << c.content;
        EXPECT_EQ(error.rfind(file.path() + ":" + c.expected, 0), 0u) << error;
    }
}

// The order of choice is the path in the file, then the state directory, then memory. An empty
// path in the file is a choice too and keeps the state directory from being used, whereas a
// [ledger] table without a path does not.
TEST(RunnerConfig, TheLedgerFileComesFromTheFileThenTheStateDirectoryElseMemory) {
    const struct {
        const char* what;
        std::string table;
        // A null pointer stands for no state directory at all, an empty text for one that is set
        // but empty; both lead to memory. A colon separates several directories, of which the
        // first is taken, but the colon after a drive letter belongs to the path.
        const char* stateDirectory;
        std::string expected;  // "DIR/" stands for the configuration's directory
    } cases[] = {
        {"nothing: memory only", "", nullptr, ""},
        {"systemd's state directory", "", "/var/lib/qvrhost", "/var/lib/qvrhost/ledger.db"},
        {"the first of several", "", "/var/lib/a:/var/lib/b", "/var/lib/a/ledger.db"},
        {"an empty state directory", "", "", ""},
        {"a Windows directory: its drive's colon", "", "C:\\ProgramData\\qvrhost",
         "C:\\ProgramData\\qvrhost/ledger.db"},
        {"an absolute path wins", "[ledger]\npath = \"/srv/l.db\"\n", "/var/lib/qvrhost",
         "/srv/l.db"},
        {"a relative path: beside the file", "[ledger]\npath = \"l.db\"\n", nullptr, "DIR/l.db"},
        {"an empty path: memory even under systemd", "[ledger]\npath = \"\"\n", "/var/lib/qvrhost",
         ""},
        {"keep_days alone", "[ledger]\nkeep_days = 7\n", "/var/lib/q", "/var/lib/q/ledger.db"},
    };
    for (const auto& c : cases) {
        TempFile file(c.table);
        RunnerConfig config;
        std::string error;
        ASSERT_TRUE(LoadConfigInto(file.path(), config, error)) << c.what << ": " << error;
        std::string expected = c.expected;
        if (expected.rfind("DIR/", 0) == 0) {
            // The scratch directory is known only at run time. The first part keeps the path up to
            // and including its last slash, and substr(4) drops "DIR/", so "DIR/l.db" becomes l.db
            // next to the configuration file.
            expected = file.path().substr(0, file.path().rfind('/') + 1) + expected.substr(4);
        }
        EXPECT_EQ(LedgerPath(config, c.stateDirectory), expected) << c.what;
    }
    TempFile file("[ledger]\nkeep_days = 7\nkeep_in_memory = 250\n");
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigInto(file.path(), config, error)) << error;
    EXPECT_EQ(config.ledger.keepDays, 7);
    EXPECT_EQ(config.ledger.keepInMemory, 250);
    TempFile none("");
    // Loads into the configuration that still holds 7 and 250 from the file before. Getting 30 and
    // 10000 shows that a load starts from the defaults and does not leave earlier values standing.
    ASSERT_TRUE(LoadConfigInto(none.path(), config, error)) << error;
    EXPECT_EQ(config.ledger.keepDays, 30);
    EXPECT_EQ(config.ledger.keepInMemory, 10000);
}

}  // namespace

// A reload changes the store record by record: what stays keeps its state, what went is gone,
// what came is there (a reload that filled the store afresh would lose the states).
TEST(RunnerHostStore, AReloadChangesTheRecordsOneByOneAndAnRtuThatStaysKeepsItsState) {
    StoreReset reset;
    // Numbers the ports from 1 in the order of the names, so the second channel is on port 2 in
    // both configurations and "c" takes over the port of "b". The type is left at its default.
    const auto configOf = [](std::vector<int> rtus, std::vector<Text> channels) {
        RunnerConfig c;
        int port = 1;
        for (const Text& name : channels) {
            ChannelConfig ch;
            ch.name = name;
            ch.port = port++;
            c.channels.push_back(ch);
        }
        for (int id : rtus) {
            RtuConfig r;
            r.id = id;
            // Gives RTU 7 the address 0x0107, which the reload below replaces by 0x0200.
            r.address = 0x0100 + id;
            r.callset = "GPRS_SERIAL(COM1)";
            c.rtus.push_back(r);
        }
        return c;
    };
    const RunnerConfig running = configOf({7, 8}, {"a", "b"});
    FillHostStore(running);
    // Points at the state inside the store. It is kept across the reload in order to compare the
    // address of the object afterwards.
    CRTUState* kept = CRTUState::GetRTUState(7);
    ASSERT_TRUE(kept);
    // A mark that a freshly made state would not have, since new states start with the flag
    // cleared.
    kept->m_bAwake = true;

    // Covers the three kinds of change at once: RTU 8 and channel "b" go, RTU 9 and channel "c"
    // come, and RTU 7 and channel "a" stay with a changed address and parameter.
    RunnerConfig next = configOf({7, 9}, {"a", "c"});
    next.rtus[0].address = 0x0200;
    next.channels[0].param = "SLEEP:5";
    // Takes the old configuration as well as the new one, so the first argument has to be what the
    // store was filled from.
    UpdateHostStore(running, next);
    // Compares pointers: the state must be the same object and not an equal copy, because whoever
    // holds it across a reload would otherwise be left with a stale pointer.
    EXPECT_EQ(CRTUState::GetRTUState(7), kept);
    EXPECT_TRUE(kept->m_bAwake);
    std::unique_ptr<CRTUDef> def(CRTUDefRT::GetRTUDefRT(7));
    ASSERT_TRUE(def);
    EXPECT_EQ(def->m_nAddress, 0x0200);
    // Wrapped in a unique_ptr although null is expected, so that a record returned by mistake is
    // freed.
    EXPECT_EQ(std::unique_ptr<CRTUDef>(CRTUDefRT::GetRTUDefRT(8)), nullptr);
    EXPECT_EQ(CRTUState::GetRTUState(8), nullptr);
    ASSERT_TRUE(CRTUState::GetRTUState(9));
    EXPECT_FALSE(CRTUState::GetRTUState(9)->m_bAwake);
    std::unique_ptr<CCommChannel> a(CCommChannelRT::GetCommChannelRT("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->m_strParam, "SLEEP:5");
    EXPECT_EQ(std::unique_ptr<CCommChannel>(CCommChannelRT::GetCommChannelRT("b")), nullptr);
    EXPECT_TRUE(std::unique_ptr<CCommChannel>(CCommChannelRT::GetCommChannelRT("c")));
    // The lookup by port and type must give the new name, which shows that port 2 has changed
    // hands.
    EXPECT_EQ(CCommChannel::GetName(2, "GPRS_SERIAL", 0), "c");
}

TEST(RunnerConfig, TheHttpTableListensOnLoopbackUnlessAnAddressIsWritten) {
    RunnerConfig config;
    std::string error;
    // The temporary file exists until the load has returned, as it lives to the end of the
    // expression that makes it.
    ASSERT_TRUE(LoadConfigInto(TempFile("").path(), config, error)) << error;
    EXPECT_FALSE(config.http.given) << "off unless configured";

    const struct {
        const char* listen;
        const char* host;
        int port;
        // Whether the address reaches further than this machine. The wildcard addresses count as
        // beyond loopback, like the address of a network interface.
        bool beyond;
    } good[] = {
        {"127.0.0.1:9464", "127.0.0.1", 9464, false},
        {"9464", "127.0.0.1", 9464, false},
        {"localhost:8080", "127.0.0.1", 8080, false},
        {"[::1]:9464", "::1", 9464, false},
        {"0.0.0.0:9464", "0.0.0.0", 9464, true},
        {"192.168.1.5:80", "192.168.1.5", 80, true},
        {"[::]:9464", "::", 9464, true},
        {"127.0.0.1:0", "127.0.0.1", 0, false},
    };
    // A port alone gets the IPv4 loopback address, and so does the name localhost. The brackets
    // around an IPv6 address separate it from the port and are not part of the stored host. Port 0
    // is accepted.
    for (const auto& g : good) {
        // The explicit std::string is needed because two C strings cannot be added.
        TempFile file(std::string("[http]\nlisten = \"") + g.listen + "\"\n");
        ASSERT_TRUE(LoadConfigInto(file.path(), config, error)) << g.listen << ": " << error;
        EXPECT_TRUE(config.http.given);
        EXPECT_EQ(config.http.host, g.host) << g.listen;
        EXPECT_EQ(config.http.port, g.port) << g.listen;
        EXPECT_EQ(config.http.beyondLoopback, g.beyond) << g.listen;
        EXPECT_EQ(config.http.silence, 900) << "the default";
    }

    const struct {
        std::string content;
        std::string expected;
    } bad[] = {
        {"[http]\nsilence = 60\n", "1: http.listen: missing key"},
        {"[http]\nlisten = \"127.0.0.1:9464\"\nport = 1\n", "3: http.port: unknown key"},
        {"[http]\nlisten = \"127.0.0.1:70000\"\n", "2: http.listen: expected a port"},
        {"[http]\nlisten = \"::1:9464\"\n", "2: http.listen: an IPv6 address is written in"},
        {"[http]\nlisten = \"example.org:80\"\n", "2: http.listen: expected \"ADDRESS:PORT\""},
        {"[http]\nlisten = \"127.0.0.1:\"\n", "2: http.listen: expected a port"},
        {"[http]\nlisten = 9464\n", "2: http.listen: expected a string"},
        {"[http]\nlisten = \"9464\"\ncert_file = \"c.pem\"\n",
         "3: http.cert_file: cert_file and key_file go together"},
        {"[http]\nlisten = \"9464\"\nsilence = -1\n", "3: http.silence: value -1 out of range"},
        {"[[http]]\nlisten = \"9464\"\n", "1: http: expected an [http] table"},
    };
    for (const auto& b : bad) {
        TempFile file(b.content);
        EXPECT_FALSE(LoadConfigInto(file.path(), config, error)) << b.content;
        // Compares the beginning only, so the explanations after "expected a port" and the like
        // can be reworded without touching the table.
        EXPECT_EQ(error.rfind(file.path() + ":" + b.expected, 0), 0u) << error;
    }
}
