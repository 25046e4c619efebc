// The warnings about what a channel does not read of its parameter string and dial settings:
// each names the file, the line, the key and what the channel makes of it; what it reads
// passes without a word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ChannelStringCheck.h"

namespace qvr::runner {
namespace {

// Builds a configuration with a single channel and returns its warnings. The two strings get
// different line numbers, 7 for param and 8 for dial, so the number in a warning shows which of
// them it was traced to.
std::vector<std::string> WarningsFor(const std::string& param, const std::string& dial) {
    RunnerConfig config;
    config.file = "site.toml";
    ChannelConfig ch;
    ch.param = param;
    ch.dial = dial;
    ch.paramLine = 7;
    ch.dialLine = 8;
    config.channels.push_back(ch);
    return ChannelStringWarnings(config);
}

TEST(ChannelStringCheck, WhatTheChannelReadsPasses) {
    // Each pair is param, then dial. Empty and blank strings hold no items, spaces around an item
    // and a semicolon as separator are accepted, and a key left out, such as DIALTYPE in the third
    // pair, is not reported.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"", ""},
        {"SLEEP:15,ACTIVE:5,CMD:3", "DIALPORT:3,DIALTYPE:PSTN"},
        {"sleep:15, active:5 ; Cmd:3", "DIALPORT:3"},  // the parameter string in any case
        {" SLEEP:1 ", "  "},
    };
    for (const auto& [param, dial] : good) {
        EXPECT_TRUE(WarningsFor(param, dial).empty()) << param << " / " << dial;
    }
}

TEST(ChannelStringCheck, NamesThePlaceTheKeyAndWhatTheChannelDoes) {
    // Each case puts one faulty item in one string and leaves the other empty, so exactly one
    // warning is due. Where a key is given twice, the warning quotes the later one as written:
    // "SLEEP:5,sleep:9" names "sleep".
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{"SLEEP:15,ACTIV:5", ""},
         "site.toml:7: channel.param: unknown key \"ACTIV\" (the channel knows SLEEP, ACTIVE, "
         "CMD); it is ignored"},
        {{"SLEEP15", ""},
         "site.toml:7: channel.param: \"SLEEP15\" is no KEY:VALUE item (the channel knows SLEEP, "
         "ACTIVE, CMD); it is ignored"},
        {{"SLEEP:5,sleep:9", ""},
         "site.toml:7: channel.param: key \"sleep\" given again: the channel uses the first"},
        {{"XSLEEP:5", ""},
         "site.toml:7: channel.param: key \"XSLEEP\" is none the channel knows (SLEEP, ACTIVE, "
         "CMD); it reads it as SLEEP"},
        {{"CMD:3,XCMD:4", ""},
         "site.toml:7: channel.param: key \"XCMD\" is none the channel knows (SLEEP, ACTIVE, "
         "CMD); as CMD given again, the channel uses the first"},
        {{"", "DIALPORT:3,DIALTYP:PSTN"},
         "site.toml:8: channel.dial: unknown key \"DIALTYP\" (the channel knows DIALPORT, "
         "DIALTYPE); it is ignored"},
        {{"", "dialport:3"},
         "site.toml:8: channel.dial: key \"dialport\" is read in upper case only (DIALPORT); the "
         "channel ignores it"},
    };
    for (const auto& [strings, expected] : cases) {
        const std::vector<std::string> warnings = WarningsFor(strings.first, strings.second);
        // Stops the test here on a wrong count, since warnings[0] is read next and would be out of
        // range on an empty result.
        ASSERT_EQ(warnings.size(), 1u) << strings.first << " / " << strings.second;
        EXPECT_EQ(warnings[0], expected);
    }
}

TEST(ChannelStringCheck, OneWarningPerItemInOrderAcrossChannels) {
    RunnerConfig config;
    config.file = "f.toml";
    ChannelConfig a;
    // CMDS only begins with a known name, so it is unknown, unlike XCMD above, which ends in one
    // and is read as CMD.
    a.param = "ACTIV:5,CMDS:3";
    a.paramLine = 4;
    ChannelConfig b;
    b.dial = "DIALPORT:2,PORT:3";
    b.dialLine = 12;
    config.channels = {a, b};
    const std::vector<std::string> warnings = ChannelStringWarnings(config);
    ASSERT_EQ(warnings.size(), 3u);
    // rfind with position 0 can match only at the start, so a result of 0 means the warning begins
    // with this text.
    EXPECT_EQ(warnings[0].rfind("f.toml:4: channel.param: unknown key \"ACTIV\"", 0), 0u);
    EXPECT_EQ(warnings[1].rfind("f.toml:4: channel.param: unknown key \"CMDS\"", 0), 0u);
    EXPECT_EQ(warnings[2].rfind("f.toml:12: channel.dial: unknown key \"PORT\"", 0), 0u);
}

}  // namespace
}  // namespace qvr::runner
