// Text between the programs' UTF-8 and the system's UTF-16, as every wide call of the Windows
// build takes it: Chinese names, characters beyond the first 65,536, bytes that are no UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "host/ThreadName.h"
#include "host/win32/WideText.h"

namespace {

struct TextCase {
    std::string utf8;
    std::wstring wide;
};

TEST(WideText, ConvertsBothWays) {
    const TextCase cases[] = {
        {"", L""},
        {"COM5", L"COM5"},
        // "通道 7", "站点" (two characters of GBK's range, as the channels' names hold them)
        {"\xE9\x80\x9A\xE9\x81\x93 7", L"\u901A\u9053 7"},
        {"\\\\.\\pipe\\\xE7\xAB\x99\xE7\x82\xB9", L"\\\\.\\pipe\\\u7AD9\u70B9"},
        // U+1F600, a surrogate pair in UTF-16
        {"a\xF0\x9F\x98\x80z", std::wstring(L"a") + wchar_t(0xD83D) + wchar_t(0xDE00) + L"z"},
        // a NUL inside is text like any other: the size decides, not the first NUL
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideFromUtf8(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(Utf8FromWide(c.wide), c.utf8) << c.utf8;
        EXPECT_EQ(Utf8FromWide(c.wide.data(), c.wide.size()), c.utf8) << c.utf8;
    }
}

TEST(WideText, BytesThatAreNoUtf8BecomeTheReplacementCharacter) {
    const TextCase cases[] = {
        {"a\xFF", L"a\uFFFD"},
        {"a\x80z", L"a\uFFFDz"},
        // the second byte of a GBK character ("道" is C0 B5) where UTF-8 is expected
        {"\xB5\xC0", L"\uFFFD\uFFFD"},
        // a character cut short at the end
        {"ok\xE9", L"ok\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideFromUtf8(c.utf8), c.wide) << c.utf8;
    }
}

TEST(WideText, ATextPartlyGivenIsConvertedUpToItsSize) {
    const std::wstring wide = L"\u901A\u9053 7";
    EXPECT_EQ(Utf8FromWide(wide.data(), 1), "\xE9\x80\x9A");
    EXPECT_EQ(Utf8FromWide(wide.data(), 0), "");
}

TEST(WideText, AThreadNameComesBackAsItWasGiven) {
    // "通道 A": set and read through the system's UTF-16 description of the thread.
    const std::string name = "\xE9\x80\x9A\xE9\x81\x93 A";
    NameThisThread(name);
    EXPECT_EQ(ThisThreadName(), name);
}

}  // namespace
