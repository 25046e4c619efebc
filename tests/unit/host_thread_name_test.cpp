// Threads named as the system's tools show them, cut to what Linux keeps.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "host/ThreadName.h"

namespace {

TEST(ThreadName, IsCutToWholeCharacters) {
    const struct {
        std::string utf8;
        std::size_t max;
        std::string cut;
    } cases[] = {
        {"control", 15, "control"},
        {"exactly-15-byte", 15, "exactly-15-byte"},
        {"sixteen-bytes-xx", 15, "sixteen-bytes-x"},
        // "拨号信道一" is 15 bytes: cut to 14, the last character goes whole.
        {"\xE6\x8B\xA8\xE5\x8F\xB7\xE4\xBF\xA1\xE9\x81\x93\xE4\xB8\x80", 14,
         "\xE6\x8B\xA8\xE5\x8F\xB7\xE4\xBF\xA1\xE9\x81\x93"},
        {"ab\xE6\x8B\xA8", 4, "ab"},
        {"\xE6\x8B\xA8", 2, ""},
        {"", 15, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CutAtCharacter(c.utf8, c.max), c.cut) << c.utf8 << " to " << c.max;
    }
}

std::string NameGivenOnAThread(const std::string& name) {
    std::string seen;
    std::thread t([&] {
        NameThisThread(name);
        seen = ThisThreadName();
    });
    t.join();
    return seen;
}

TEST(ThreadName, IsReadBackAsTheSystemKeepsIt) {
    EXPECT_EQ(NameGivenOnAThread("log writer"), "log writer");
    EXPECT_EQ(NameGivenOnAThread("a-channel-name-of-many-bytes"), "a-channel-name-");
    // "北区/泵站一" is 16 bytes: "一" goes whole, not cut inside.
    EXPECT_EQ(NameGivenOnAThread("\xE5\x8C\x97\xE5\x8C\xBA/\xE6\xB3\xB5\xE7\xAB\x99\xE4\xB8\x80"),
              "\xE5\x8C\x97\xE5\x8C\xBA/\xE6\xB3\xB5\xE7\xAB\x99");
}

}  // namespace
