// What a reread configuration changes against the running one: channels added, removed and
// restarted, RTUs and ports, and the sections only the next start takes, as a table of edits
// of one running configuration.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/ConfigChange.h"
#include "config/RunnerConfig.h"

using namespace qvr::runner;

namespace {

// Applies one edit at a time to a copy of a fixed running configuration and checks what
// CompareConfigs reports against the unedited one. The small builders make ports, channels and
// RTUs, and Running puts them together afresh on each call, so an edit never reaches the side it
// is compared with. An RTU is tied to its channel only by the port number in its call settings,
// which is how an edit of an RTU or a port comes to restart a channel. The first table checks the
// lists of the ConfigChange, the second the line DescribeConfigChange makes of it.
PortConfig Port(int number, const char* device) {
    PortConfig p;
    p.number = number;
    p.device = device;
    return p;
}

ChannelConfig Channel(const char* name, int port, const char* dial = "") {
    ChannelConfig c;
    c.name = name;
    c.port = port;
    // The same for each channel, so a row that sets another value, such as SLEEP:60, is sure to
    // differ.
    c.param = "SLEEP:30";
    c.dial = dial;
    return c;
}

RtuConfig Rtu(int id, int port) {
    RtuConfig r;
    r.id = id;
    // Derived from the id so that no two RTUs share an address: RTU 7 gets 0x0107 and RTU 8 gets
    // 0x0108.
    r.address = 0x0100 + id;
    // Port 1 gives "GPRS_SERIAL(COM1)". Changing this text is all it takes to move an RTU to
    // another channel.
    r.callset = "GPRS_SERIAL(COM" + std::to_string(port) + ")";
    return r;
}

// Channels a (port 1, RTU 7), b (port 2, RTU 8) and the dial-mode d (port 4, modem port 3).
RunnerConfig Running() {
    RunnerConfig c;
    c.file = "qvrhost.toml";
    // Port 3 has no channel of its own and is reached only through the dial setting of d. Rows
    // rely on this to change a port without restarting a channel.
    c.ports = {Port(1, "/dev/a"), Port(2, "/dev/b"), Port(3, "/dev/modem"), Port(4, "/dev/d")};
    c.channels = {Channel("a", 1), Channel("b", 2), Channel("d", 4, "DIALPORT:3")};
    c.rtus = {Rtu(7, 1), Rtu(8, 2)};
    return c;
}

// One edit and the lists it should produce. The rows fill the members by position, so their order
// is part of the table: a new member belongs at the end, or the later values of the rows shift.
// Lists that a row leaves off are empty and are still compared.
struct ChangeCase {
    const char* name;
    std::function<void(RunnerConfig&)> edit;
    std::vector<Text> added{};
    std::vector<Text> removed{};
    std::vector<Text> restarted{};
    std::vector<int> addedRtus{};
    std::vector<int> removedRtus{};
    std::vector<int> changedRtus{};
    std::vector<int> addedPorts{};
    std::vector<int> removedPorts{};
    std::vector<int> changedPorts{};
    std::vector<std::string> nextStart{};
};

class ConfigChangeTable : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ConfigChangeTable, NamesWhatChanged) {
    const ChangeCase& k = GetParam();
    // Running is called again for the comparison below, so the edit touches only the new side.
    RunnerConfig next = Running();
    k.edit(next);
    const ConfigChange c = CompareConfigs(Running(), next);
    // Each list is checked in each row, so a row also proves that its edit reports nothing beyond
    // what it names.
    EXPECT_EQ(c.addedChannels, k.added);
    EXPECT_EQ(c.removedChannels, k.removed);
    EXPECT_EQ(c.restartedChannels, k.restarted);
    EXPECT_EQ(c.addedRtus, k.addedRtus);
    EXPECT_EQ(c.removedRtus, k.removedRtus);
    EXPECT_EQ(c.changedRtus, k.changedRtus);
    EXPECT_EQ(c.addedPorts, k.addedPorts);
    EXPECT_EQ(c.removedPorts, k.removedPorts);
    EXPECT_EQ(c.changedPorts, k.changedPorts);
    EXPECT_EQ(c.nextStartSections, k.nextStart);
    // Only the three channel lists count. A change of port 3 or of a section for the next start
    // must leave this false.
    EXPECT_EQ(c.TouchesChannels(), !k.added.empty() || !k.removed.empty() || !k.restarted.empty());
}

// The lists after the edit are added, removed and restarted channels, then added, removed and
// changed RTUs, then the same for ports, and last the sections. Edits use vector positions while
// expectations use numbers: ports[1] is port 2, rtus[0] is RTU 7 and channels[2] is d. A change
// under host restarts all three channels, whereas control, ledger, mqtt and http only have their
// section named.
INSTANTIATE_TEST_SUITE_P(
    Runner, ConfigChangeTable,
    ::testing::Values(
        ChangeCase{"same_file", [](RunnerConfig&) {}},
        ChangeCase{"only_the_lines_moved",
                   [](RunnerConfig& c) {
                       // The line members say where an entry stood in the file. They must stay out
                       // of the comparison, or a blank line added at the top would restart
                       // channels.
                       c.channels[0].line = 40;
                       c.ports[1].line = 12;
                       c.rtus[0].line = 50;
                       c.control.groupLine = 3;
                   }},
        // Entered at the start only: a reload does not look at them.
        ChangeCase{"a_command_added",
                   [](RunnerConfig& c) {
                       CommandConfig cmd;
                       cmd.rtu = 7;
                       c.commands.push_back(cmd);
                   }},
        ChangeCase{"channels_in_another_order",
                   [](RunnerConfig& c) { std::swap(c.channels[0], c.channels[2]); }},
        ChangeCase{"a_channel_added_on_a_new_port",
                   [](RunnerConfig& c) {
                       // The new channel stands on its own: a, b and d are not restarted, and port
                       // 5 is reported as added.
                       c.ports.push_back(Port(5, "/dev/e"));
                       c.channels.push_back(Channel("e", 5));
                   },
                   {"e"},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {5}},
        ChangeCase{"a_channel_removed_with_its_port_and_rtu",
                   [](RunnerConfig& c) {
                       // Position 1 is channel b, port 2 and RTU 8 in turn. The loss of its port
                       // and RTU does not make b restarted as well, because a removed channel is
                       // listed as removed only.
                       c.channels.erase(c.channels.begin() + 1);
                       c.ports.erase(c.ports.begin() + 1);
                       c.rtus.erase(c.rtus.begin() + 1);
                   },
                   {},
                   {"b"},
                   {},
                   {},
                   {8},
                   {},
                   {},
                   {2}},
        // Its RTU goes with it: call settings name a channel by its type and port.
        ChangeCase{
            "a_channel_renamed", [](RunnerConfig& c) { c.channels[0].name = "a2"; }, {"a2"}, {"a"}},
        ChangeCase{"a_channels_param_changed",
                   [](RunnerConfig& c) { c.channels[1].param = "SLEEP:60"; },
                   {},
                   {},
                   {"b"}},
        ChangeCase{"a_channels_protocols_changed",
                   [](RunnerConfig& c) { c.channels[0].protocols.push_back("OTHER"); },
                   {},
                   {},
                   {"a"}},
        ChangeCase{"a_channel_moved_to_another_port",
                   [](RunnerConfig& c) {
                       // Port 2 stays in the configuration without a channel, so it is not
                       // reported as removed. Channel b keeps its name and therefore restarts
                       // instead of being removed and added.
                       c.ports.push_back(Port(5, "/dev/e"));
                       c.channels[1].port = 5;
                       // The call settings have to follow the channel to port 5, and that alone
                       // makes RTU 8 a changed one.
                       c.rtus[1].callset = "GPRS_SERIAL(COM5)";
                   },
                   {},
                   {},
                   {"b"},
                   {},
                   {},
                   {8},
                   {5}},
        ChangeCase{"a_ports_baud_rate_changed",
                   [](RunnerConfig& c) { c.ports[1].settings.baud = 19200; },
                   {},
                   {},
                   {"b"},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {2}},
        ChangeCase{"a_ports_device_changed",
                   [](RunnerConfig& c) { c.ports[0].device = "/dev/other"; },
                   {},
                   {},
                   {"a"},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {1}},
        // The relay takes the modem port's new settings; the channel itself runs on.
        ChangeCase{"a_modem_ports_dial_timeout_changed",
                   [](RunnerConfig& c) { c.ports[2].dialTimeout = 90; },
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {3}},
        ChangeCase{"an_unused_port_removed",
                   [](RunnerConfig& c) {
                       // Channel d lets go of the modem port before it is erased. It restarts
                       // because its own dial setting changed, and port 3 is listed as removed.
                       c.channels[2].dial = "";
                       c.ports.erase(c.ports.begin() + 2);
                   },
                   {},
                   {},
                   {"d"},
                   {},
                   {},
                   {},
                   {},
                   {3}},
        ChangeCase{"an_rtu_added_to_a_channel",
                   [](RunnerConfig& c) { c.rtus.push_back(Rtu(9, 1)); },
                   {},
                   {},
                   {"a"},
                   {9}},
        ChangeCase{"an_rtu_no_channel_serves_added",
                   [](RunnerConfig& c) { c.rtus.push_back(Rtu(9, 6)); },
                   {},
                   {},
                   {},
                   {9}},
        ChangeCase{"an_rtus_address_changed",
                   [](RunnerConfig& c) { c.rtus[0].address = 0x0200; },
                   {},
                   {},
                   {"a"},
                   {},
                   {},
                   {7}},
        ChangeCase{"an_rtus_text_address_given",
                   [](RunnerConfig& c) {
                       // Two members change, but RTU 8 is listed once, and b restarts because it
                       // serves that RTU.
                       c.rtus[1].phoneGiven = true;
                       c.rtus[1].phone = "78";
                   },
                   {},
                   {},
                   {"b"},
                   {},
                   {},
                   {8}},
        // Both channels serve another set of RTUs.
        ChangeCase{"an_rtu_moved_to_another_channel",
                   [](RunnerConfig& c) { c.rtus[1].callset = "GPRS_SERIAL(COM1)"; },
                   {},
                   {},
                   {"a", "b"},
                   {},
                   {},
                   {8}},
        ChangeCase{"host_tick_changed",
                   [](RunnerConfig& c) { c.host.tickMs = 20; },
                   {},
                   {},
                   {"a", "b", "d"}},
        ChangeCase{"host_reply_timeout_changed",
                   [](RunnerConfig& c) { c.host.replyTimeout = 5; },
                   {},
                   {},
                   {"a", "b", "d"}},
        ChangeCase{"control_idle_timeout_changed",
                   [](RunnerConfig& c) { c.control.idleTimeout = 5; },
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {"[control]"}},
        ChangeCase{"ledger_keep_days_changed",
                   [](RunnerConfig& c) { c.ledger.keepDays = 7; },
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {"[ledger]"}},
        ChangeCase{"mqtt_added_and_control_socket_moved",
                   [](RunnerConfig& c) {
                       // Three edits in two sections: each section is named once, and [control]
                       // comes first although it is edited last.
                       c.mqtt.given = true;
                       c.mqtt.broker = "mqtt://127.0.0.1";
                       c.control.socket = "/run/other.sock";
                   },
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {"[control]", "[mqtt]"}},
        ChangeCase{"http_added_and_control_pipe_renamed",
                   [](RunnerConfig& c) {
                       // Here too the order of the edits does not decide the order of the names.
                       c.http.given = true;
                       c.control.pipe = "\\\\.\\pipe\\other";
                   },
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {"[control]", "[http]"}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// One edit and the complete line it should give, compared for equality, so separators and the
// order of the parts are fixed as well.
struct DescribeCase {
    const char* name;
    std::function<void(RunnerConfig&)> edit;
    std::string expected;
};

class ConfigChangeLine : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(ConfigChangeLine, SaysWhatTheReloadDid) {
    RunnerConfig next = Running();
    GetParam().edit(next);
    // The text is made from a real comparison, not from a ConfigChange filled by hand, so a row
    // can fail through either function.
    EXPECT_EQ(DescribeConfigChange(CompareConfigs(Running(), next)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, ConfigChangeLine,
    ::testing::Values(
        DescribeCase{"nothing", [](RunnerConfig&) {}, "no change"},
        DescribeCase{"added_removed_restarted",
                     [](RunnerConfig& c) {
                         // Channel a and RTU 7 go, but port 1 stays because it is still in the
                         // list of ports.
                         c.channels.erase(c.channels.begin());
                         c.rtus.erase(c.rtus.begin());
                         c.ports.push_back(Port(5, "/dev/e"));
                         c.channels.push_back(Channel("e", 5));
                         // Channel f takes over port 1, which a has left. Since the name differs,
                         // this is one channel removed and one added, not a restart.
                         c.channels.push_back(Channel("f", 1));
                         // RTU 9 names port 2, the port of b. That is the reason b appears as
                         // restarted though nothing of its own was edited.
                         c.rtus.push_back(Rtu(9, 2));
                     },
                     "added channel e, f; RTU 9; port 5; removed channel a; RTU 7; restarted "
                     "channel b"},
        DescribeCase{"changed_rtu_and_port",
                     [](RunnerConfig& c) {
                         c.rtus[0].address = 0x0200;
                         // Port 3 is the modem port, so it is listed as changed while d runs on.
                         // The restart of a comes from the address of RTU 7.
                         c.ports[2].hangupAfter = 5;
                     },
                     "restarted channel a; changed RTU 7; port 3"},
        DescribeCase{"sections_for_the_next_start",
                     [](RunnerConfig& c) {
                         // With only such sections edited, the line still opens with "no change",
                         // and the sections follow as a part of their own.
                         c.ledger.path = "other.db";
                         c.ledger.pathGiven = true;
                         // The given flag is left alone: a different value inside the section is
                         // enough for [mqtt] to be named.
                         c.mqtt.qos = 0;
                     },
                     "no change; [ledger], [mqtt] changed: kept as running until the next start"},
        // Names are GBK in the configuration and UTF-8 in the line.
        DescribeCase{"gbk_name",
                     [](RunnerConfig& c) {
                         // "北"
                         c.channels.push_back(Channel("\xB1\xB1", 5));
                         // The port is listed after the channel that uses it. The two GBK bytes of
                         // the name become three UTF-8 bytes in the expected line, so a plain copy
                         // of the name would fail here.
                         c.ports.push_back(Port(5, "/dev/e"));
                     },
                     "added channel \xE5\x8C\x97; port 5"}),
    [](const ::testing::TestParamInfo<DescribeCase>& info) {
        // The name becomes part of the test's name, so it must be unique within the table and keep
        // to letters, digits and underscores.
        return std::string(info.param.name);
    });

}  // namespace
