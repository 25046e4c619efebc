// The runner's command line: both option forms, --check and --version, and the mistakes a
// user makes, each reported with the argument named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/CommandLine.h"

namespace qvr::runner {
namespace {

// Feeds literal word lists to ParseCommandLine and checks either the CommandLine that comes out or
// the text of the error. Parse turns each list into an argc and argv pair as main would get it,
// then flattens the Result into a Parsed, so that a test can look at the outcome, the options and
// the error side by side. When parsing fails, cl keeps its default values, which is why most tests
// look at ok before the options. ParseDecimalSeconds and VersionText are called directly, without
// a command line.
struct Parsed {
    bool ok = false;
    CommandLine cl;
    std::string error;
};

Parsed Parse(std::vector<std::string> words,
             const std::optional<std::string>& defaultConfig = std::nullopt) {
    // The program name takes the place of argv[0]. It has to go in before any pointer is taken,
    // because the insertion moves the strings.
    words.insert(words.begin(), "qvrhost");
    std::vector<const char*> argv;
    for (const std::string& w : words) {
        // The pointers refer to the strings inside words, so words must stay unchanged until
        // ParseCommandLine has returned.
        argv.push_back(w.c_str());
    }
    // The closing null matches what main receives and is not counted: {"-V"} gives an argc of 2
    // and an argv of three entries.
    argv.push_back(nullptr);
    Result<CommandLine> parsed =
        ParseCommandLine(static_cast<int>(words.size()), argv.data(), defaultConfig);
    Parsed p;
    p.ok = parsed.ok();
    p.error = parsed.error();
    if (parsed) {
        // The value is taken only on success, and after the error has been read, since the move
        // empties parsed.
        p.cl = std::move(parsed).value();
    }
    return p;
}

TEST(RunnerCommandLine, ReadsBothOptionForms) {
    // The same four options as separate words, joined with "=", and mixed in another order. One
    // set of expectations serves all three, so neither form nor order may change the result.
    const std::vector<std::vector<std::string>> forms = {
        {"--config", "a.toml", "--plugins", "/p", "--duration", "2.5", "--log-dir", "/l"},
        {"--config=a.toml", "--plugins=/p", "--duration=2.5", "--log-dir=/l"},
        {"--log-dir=/l", "--duration", "2.5", "--plugins=/p", "--config", "a.toml"},
    };
    for (const auto& form : forms) {
        const Parsed p = Parse(form);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.cl.config, "a.toml");
        EXPECT_EQ(p.cl.pluginDirs, std::vector<std::string>{"/p"});
        EXPECT_DOUBLE_EQ(p.cl.durationSecs, 2.5);
        EXPECT_EQ(p.cl.logDir, "/l");
        EXPECT_FALSE(p.cl.check);
    }
}

TEST(RunnerCommandLine, ShortOptionsAreTheLongOnes) {
    const Parsed p = Parse({"-c", "a.toml", "-v"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.cl.config, "a.toml");
    EXPECT_EQ(p.cl.verbosity, Verbosity::Verbose);
    // A short option takes its value joined on without "=": "-ca.toml" is -c with a.toml.
    const Parsed joined = Parse({"-ca.toml", "-q"});
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.cl.config, "a.toml");
    EXPECT_EQ(joined.cl.verbosity, Verbosity::Quiet);
    EXPECT_EQ(Parse({"--config=a", "--verbose"}).cl.verbosity, Verbosity::Verbose);
    // Repeating the same choice, even once long and once short, is no conflict. Only verbose
    // together with quiet is refused, as the table of mistakes below shows.
    EXPECT_EQ(Parse({"--config=a", "--quiet", "-q"}).cl.verbosity, Verbosity::Quiet);
    EXPECT_EQ(Parse({"--config=a"}).cl.verbosity, Verbosity::Normal);
    // Case matters: -V asks for the version, while -v above raises the verbosity.
    EXPECT_TRUE(Parse({"-V"}).cl.version);
}

TEST(RunnerCommandLine, PluginDirectoriesAddUpInTheirOrder) {
    // Another option between the two directories and a change of form must not disturb their
    // order.
    const Parsed p = Parse({"--plugins", "/mine", "-c", "a", "--plugins=/usr/lib/qvr/plugins"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.cl.pluginDirs, (std::vector<std::string>{"/mine", "/usr/lib/qvr/plugins"}));
    EXPECT_TRUE(Parse({"-c", "a"}).cl.pluginDirs.empty());
}

TEST(RunnerCommandLine, TheDefaultConfigurationWhenItExists) {
    // The random number keeps test runs that share the temporary directory from using the same
    // file.
    const std::string existing =
        (std::filesystem::temp_directory_path() /
         ("runner_default_config_" + std::to_string(std::random_device{}()) + ".toml"))
            .string();
    // The stream is a temporary, so the file is closed, and exists on disk, before Parse looks for
    // it.
    std::ofstream(existing) << "\n";
    const Parsed p = Parse({"--check"}, existing);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.cl.config, existing);
    // One named on the command line wins over it.
    EXPECT_EQ(Parse({"-c", "mine.toml"}, existing).cl.config, "mine.toml");
    // The same path is passed again as the default, but now nothing is there. The error has to
    // name the path that was tried.
    std::filesystem::remove(existing);
    const Parsed gone = Parse({"--check"}, existing);
    EXPECT_FALSE(gone.ok);
    EXPECT_NE(gone.error.find("missing --config FILE (there is no " + existing + ")"),
              std::string::npos)
        << gone.error;
}

TEST(RunnerCommandLine, CheckNeedsAConfiguration) {
    const Parsed p = Parse({"--check", "--config=x.toml"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.cl.check);
    EXPECT_EQ(p.cl.config, "x.toml");
    // No default is passed here, so nothing can stand in for the missing option.
    const Parsed bare = Parse({"--check"});
    EXPECT_FALSE(bare.ok);
    EXPECT_NE(bare.error.find("missing --config FILE"), std::string::npos) << bare.error;
}

TEST(RunnerCommandLine, HelpAndVersionNeedNothingElse) {
    EXPECT_TRUE(Parse({"--help"}).cl.help);
    EXPECT_TRUE(Parse({"-h"}).cl.help);
    const Parsed v = Parse({"--version"});
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_TRUE(v.cl.version);
    // rfind with position 0 can match only at the very start, so 0 means that the text begins with
    // the prefix.
    EXPECT_EQ(VersionText().rfind("qvrhost ", 0), 0u);
    EXPECT_EQ(VersionText().back(), '\n');
}

TEST(RunnerCommandLine, NamesTheArgumentOfEachMistake) {
    // Each entry pairs the words with a fragment the error must contain. An empty value counts as
    // a missing one, whether it comes after "=" or as a word of its own. In "--duration -3" the -3
    // is read as the value and not as an option, so the complaint is about the duration.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "missing --config FILE"},
        {{"--config"}, "option --config needs a value"},
        {{"--config="}, "option --config needs a value"},
        {{"--config", "a", "--frobnicate"}, "unknown option --frobnicate"},
        {{"--config", "a", "-x"}, "unknown option -x"},
        {{"--config", "a", "stray"}, "unexpected argument stray"},
        {{"--config", "a", "--check=yes"}, "option --check takes no value"},
        {{"--config", "a", "--duration", "0x10"}, "--duration 0x10: expected a positive decimal"},
        {{"--config", "a", "--duration=0"}, "--duration 0: expected a positive decimal"},
        {{"--config", "a", "--duration", "-3"}, "--duration -3"},
        {{"-c"}, "option -c needs a value"},
        {{"-c", ""}, "option -c needs a value"},
        {{"--config", ""}, "option --config needs a value"},
        {{"-c", "a", "-v", "-q"}, "options -v (--verbose) and -q (--quiet) exclude each other"},
        {{"-c", "a", "--quiet", "--verbose"}, "exclude each other"},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.first);
        EXPECT_FALSE(p.ok) << c.second;
        EXPECT_NE(p.error.find(c.second), std::string::npos) << c.second << " gave: " << p.error;
    }
}

TEST(RunnerCommandLine, SecondsAreDecimalOnly) {
    // Digits on one side of the point are enough, and a leading zero does not mean octal: "010" is
    // ten, not eight.
    const std::vector<std::pair<std::string, double>> good = {
        {"16", 16.0}, {"0.5", 0.5}, {".25", 0.25}, {"3.", 3.0}, {"010", 10.0}};
    for (const auto& g : good) {
        double v = -1;
        EXPECT_TRUE(ParseDecimalSeconds(g.first, v)) << g.first;
        EXPECT_DOUBLE_EQ(v, g.second) << g.first;
    }
    for (const std::string bad :
         {"", ".", "0x10", "1e3", "-1", "+1", "inf", "nan", "1.2.3", " 1", "1 ", "1s"}) {
        // The start value of -1 shows that a refused text leaves the output untouched, even where
        // a number could be read from its beginning, as in "1s" or "1.2.3".
        double v = -1;
        EXPECT_FALSE(ParseDecimalSeconds(bad, v)) << bad;
        EXPECT_DOUBLE_EQ(v, -1) << bad;
    }
}

}  // namespace
}  // namespace qvr::runner
