// GBK -> UTF-8 for the logs, UTF-8 -> GBK for the configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/TextCodec.h"

using namespace qvr::runner;

TEST(RunnerTextCodec, GbkTextsOfTheSystemReadAsUtf8) {
    const struct {
        Text gbk;
        std::string utf8;
    } cases[] = {
        {"send wakeup stream", "send wakeup stream"},
        // "开始拨号...123"
        {"\xBF\xAA\xCA\xBC\xB2\xA6\xBA\xC5...123",
         "\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8B\xA8\xE5\x8F\xB7...123"},
        // "...失败!"
        {"...\xCA\xA7\xB0\xDC!", "...\xE5\xA4\xB1\xE8\xB4\xA5!"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.gbk;
    }
}

TEST(RunnerTextCodec, BytesThatAreNotGbkAreShownAsHexAndTheRestStillConverts) {
    const struct {
        Text gbk;
        std::string shown;
    } cases[] = {
        // 0x7F is never a trail byte.
        {"\x81\x7F"
         "A",
         "\\x81\x7F"
         "A"},
        {"\xFF\xFF", "\\xFF\\xFF"},
        // A lead byte at the very end has no trail byte.
        {"AB\xCA", "AB\\xCA"},
        // An invalid pair in the middle, then "失" again.
        {"\xCA\xA7\x81\x20\xCA\xA7", "\xE5\xA4\xB1\\x81 \xE5\xA4\xB1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GbkToUtf8(c.gbk), c.shown);
    }
}

TEST(RunnerTextCodec, ConfigurationTextBecomesGbk) {
    Text gbk;
    ASSERT_TRUE(Utf8ToGbk("\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8B\xA8\xE5\x8F\xB7 COM1", gbk));
    EXPECT_EQ(gbk, "\xBF\xAA\xCA\xBC\xB2\xA6\xBA\xC5 COM1");
    EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80", gbk)) << "no GBK form";
    EXPECT_FALSE(Utf8ToGbk("\xE5\xBC", gbk)) << "cut UTF-8 sequence";
    // The converter a thread keeps starts afresh after a failed text.
    ASSERT_TRUE(Utf8ToGbk("\xE5\xBC\x80 COM1", gbk));
    EXPECT_EQ(gbk, "\xBF\xAA COM1");
}

TEST(RunnerTextCodec, ThreadsConvertAtOnceEachWithItsOwnConverter) {
    // "开始拨号...123", in both directions, from several threads at once.
    const Text gbk = "\xBF\xAA\xCA\xBC\xB2\xA6\xBA\xC5...123";
    const std::string utf8 = "\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8B\xA8\xE5\x8F\xB7...123";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                Text back;
                if (GbkToUtf8(gbk) != utf8 || !Utf8ToGbk(utf8, back) || back != gbk) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
}
