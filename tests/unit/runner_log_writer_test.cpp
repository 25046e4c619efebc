// Log lines as a person reads them: time, source, UTF-8 text; and each source's own file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "LogWriter.h"
#include "host/AcqThread.h"
#include "tests/support/FakeClock.h"

using namespace qvr::runner;

namespace {

std::string ReadAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RunnerLogWriter, ChannelAndRtuLinesGoToStdoutAndTheirOwnFiles) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    char dir[] = "/tmp/runner_logs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        LogWriter writer(out, dir);
        CQVRAcqThread channel;
        channel.m_strType = "GPRS_SERIAL";
        channel.m_nPort = 2;
        CQVRAcqThread unnamed;
        unnamed.m_strType = "GPRS_SERIAL";
        unnamed.m_nPort = 5;
        // "拨号" (dial) as the channel's GBK name.
        writer.NameChannel(channel, "\xB2\xA6\xBA\xC5/1");
        writer.Report(channel, 1, 0, 2, "\xBF\xAA\xCA\xBC\xB2\xA6\xBA\xC5...555");
        writer.Report(channel, 2, 7, 2, "LINK command 1...\xCA\xA7\xB0\xDC!");
        writer.Report(unnamed, 1, 0, 2, "bad \xFF byte");
    }
    const std::string dialLine =
        "2024-05-01 08:09:10 \xE6\x8B\xA8\xE5\x8F\xB7/1: "
        "\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8B\xA8\xE5\x8F\xB7...555\n";
    const std::string rtuLine =
        "2024-05-01 08:09:10 RTU 7: LINK command 1...\xE5\xA4\xB1\xE8\xB4\xA5!\n";
    const std::string unnamedLine = "2024-05-01 08:09:10 GPRS_SERIAL(COM5): bad \\xFF byte\n";
    EXPECT_EQ(ReadAll(out), dialLine + rtuLine + unnamedLine);
    std::fclose(out);

    const std::string base = std::string(dir) + "/";
    EXPECT_EQ(ReadFile(base + "\xE6\x8B\xA8\xE5\x8F\xB7_1.log"), dialLine) << "'/' made harmless";
    EXPECT_EQ(ReadFile(base + "RTU_7.log"), rtuLine);
    EXPECT_EQ(ReadFile(base + "GPRS_SERIAL_COM5_.log"), unnamedLine);
}

TEST(RunnerLogWriter, ControlBytesInATextCannotSplitTheLine) {
    InstalledFakeClock clock(At(2024, 5, 1, 8, 9, 10));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        LogWriter writer(out, "");
        CQVRAcqThread channel;
        channel.m_strType = "GPRS_SERIAL";
        channel.m_nPort = 1;
        writer.Report(channel, 2, 7, 2, "one\ntwo\a\x1B[2J\x7F");
    }
    EXPECT_EQ(ReadAll(out), "2024-05-01 08:09:10 RTU 7: one\\x0Atwo\\x07\\x1B[2J\\x7F\n");
    std::fclose(out);
}

TEST(RunnerLogWriter, FileNamesStayInsideTheDirectory) {
    EXPECT_EQ(LogWriter::FileNameOf("../x"), "_.._x.log");
    EXPECT_EQ(LogWriter::FileNameOf(""), "_.log");
    EXPECT_EQ(LogWriter::FileNameOf("RTU 7"), "RTU_7.log");
}

}  // namespace
