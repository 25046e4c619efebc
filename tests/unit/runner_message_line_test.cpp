// The runner's message line beyond stderr: the service log that a service sets is told the
// warnings and errors, and only while it is set; the program's own lines carry no time stamp.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/RunnerMessage.h"

using namespace qvr::runner;

namespace {

std::vector<std::pair<LogPriority, std::string>> g_told;

void Remember(LogPriority priority, const std::string& text) {
    g_told.emplace_back(priority, text);
}

// The sink set for one test, and none again after it.
class ServiceLogSet {
public:
    ServiceLogSet() {
        g_told.clear();
        SetServiceLogSink(Remember);
    }
    ~ServiceLogSet() { SetServiceLogSink(nullptr); }
};

// What one message writes on stderr.
template <typename Emit>
std::string StderrOf(Emit emit) {
    testing::internal::CaptureStderr();
    emit();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(RunnerMessageLine, WarningsAndErrorsReachTheServiceLogEscaped) {
    ServiceLogSet set;
    const std::string info = StderrOf([] { RunnerMessage("started 1 channel(s)"); });
    const std::string warning =
        StderrOf([] { RunnerMessage("port 1 lost: \x1B[2J", LogPriority::Warning); });
    const std::string error =
        StderrOf([] { RunnerMessage("ledger: full\nnext", LogPriority::Error); });

    const std::vector<std::pair<LogPriority, std::string>> expected = {
        {LogPriority::Warning, "port 1 lost: \\x1B[2J"},
        {LogPriority::Error, "ledger: full\\x0Anext"},
    };
    EXPECT_EQ(g_told, expected);
    // stderr has each of them all the same, the info line too.
    EXPECT_NE(info.find("qvrhost: started 1 channel(s)\n"), std::string::npos) << info;
    EXPECT_NE(warning.find("qvrhost: port 1 lost: \\x1B[2J\n"), std::string::npos) << warning;
    EXPECT_NE(error.find("qvrhost: ledger: full\\x0Anext\n"), std::string::npos) << error;
}

TEST(RunnerMessageLine, WithoutAServiceLogNothingMoreIsTold) {
    {
        ServiceLogSet set;
        StderrOf([] { RunnerMessage("while set", LogPriority::Error); });
    }
    ASSERT_EQ(g_told.size(), 1u);
    const std::string out =
        StderrOf([] { RunnerMessage("after it is taken away", LogPriority::Error); });
    EXPECT_EQ(g_told.size(), 1u) << "told after the sink was taken away";
    EXPECT_NE(out.find("qvrhost: after it is taken away\n"), std::string::npos) << out;
}

TEST(RunnerMessageLine, TheProgramsOwnLineHasNoStampAndItsTextEscaped) {
    ServiceLogSet set;
    EXPECT_EQ(StderrOf([] { ProgramLine("--config a\x1B]0;x\x07: no such file"); }),
              "qvrhost: --config a\\x1B]0;x\\x07: no such file\n");
    EXPECT_EQ(StderrOf([] { ProgramLine("no setting for it", LogPriority::Warning); }),
              "qvrhost: no setting for it\n");
    EXPECT_TRUE(g_told.empty()) << "a line before a run is no service's";
}
