/*
 * Checks a growable byte array used as a receive buffer: bytes are appended at the end and mostly
 * taken from the head. The live bytes are m_nSize bytes from m_pData, which is null exactly when
 * the array is empty and may point past dead bytes at the start of the storage. Removing from the
 * head therefore moves the pointer, and the tests watch CapacityBytes() to see that dead or
 * surplus storage does not pile up. Bad ranges and counts must leave the contents intact.
 */
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <ostream>
#include <string>

#include "host/ExByteArray.h"
#include "tests/support/CaseName.h"
#include "tests/support/UnreadableRegion.h"

namespace {

std::string Contents(const CExByteArray& a) {
    // An empty array has a null m_pData, from which no string should be built.
    if (a.m_nSize == 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(a.m_pData), static_cast<size_t>(a.m_nSize));
}

void AddText(CExByteArray& a, const std::string& s) {
    a.Add(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<int>(s.size()));
}

TEST(ExByteArrayAdd, AppendsAndReturnsTheIndexOfTheFirstNewByte) {
    CExByteArray a;
    EXPECT_EQ(a.m_pData, nullptr);
    const std::uint8_t first[] = {'a', 'b'};
    const std::uint8_t second[] = {'c'};
    EXPECT_EQ(a.Add(first, 2), 0);
    // The result is the old size, 2, which is where the new byte went.
    EXPECT_EQ(a.Add(second, 1), 2);
    EXPECT_EQ(Contents(a), "abc");
    EXPECT_EQ(a.GetSize(), 3);
    EXPECT_EQ(a.GetAt(2), 'c');
}

TEST(ExByteArrayAdd, NothingForZeroNegativeCountOrNullData) {
    CExByteArray a;
    AddText(a, "xy");
    const std::uint8_t b[] = {'z'};
    // Failure is -1 because 0 is a valid result, the index given by the first Add to an empty
    // array.
    EXPECT_EQ(a.Add(b, 0), -1);
    EXPECT_EQ(a.Add(b, -5), -1);
    EXPECT_EQ(a.Add(nullptr, 3), -1);
    EXPECT_EQ(Contents(a), "xy");
}

TEST(ExByteArrayAdd, ItsOwnBytesCanBeAppended) {
    // The source lies inside the array; growing the storage must not read freed memory.
    CExByteArray a;
    AddText(a, "0123456789");
    // Leaves 8 live bytes behind a dead head of 2, so the source of the appends does not start
    // where the storage does.
    a.Remove(0, 2);
    for (int i = 0; i < 6; ++i) {
        // Each pass doubles the array, from 8 bytes to 512 after six. The pointer passed in refers
        // to the storage that growth may replace, so the bytes must be copied before the old block
        // is freed.
        a.Add(a.m_pData, a.m_nSize);
    }
    std::string expected = "23456789";
    for (int i = 0; i < 6; ++i) {
        expected += expected;
    }
    EXPECT_EQ(Contents(a), expected);
}

struct RemoveCase {
    int index;
    int count;
    const char* expected;
};

std::string NumberName(int n) {
    return n == INT_MAX ? "IntMax" : CaseName(std::to_string(n));
}

std::string NameOf(const RemoveCase& c) {
    return "Index" + NumberName(c.index) + "Count" + NumberName(c.count);
}

void PrintTo(const RemoveCase& c, std::ostream* os) {
    *os << "Remove(" << c.index << ", " << c.count << ")";
}

class ExByteArrayRemove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(ExByteArrayRemove, CutsTheRangeToTheLiveBytes) {
    const RemoveCase& c = GetParam();
    CExByteArray a;
    AddText(a, "0123456789");
    // Only the part of index to index + count that overlaps the live bytes 0 to 9 is removed. {-2,
    // 4} covers -2 to 1 and takes bytes 0 and 1; {-5, 3} ends at -3 and takes none.
    a.Remove(c.index, c.count);
    EXPECT_EQ(Contents(a), c.expected);
    EXPECT_EQ(a.m_nSize, static_cast<int>(std::string(c.expected).size()));
    // Checked in both directions: null when empty, and not null while a byte is left.
    EXPECT_EQ(a.m_pData == nullptr, a.m_nSize == 0);
}

// With a count of INT_MAX, index + count does not fit an int for any index above 0, so {5,
// INT_MAX} also shows that the end is found without overflow.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ExByteArrayRemove,
    ::testing::Values(RemoveCase{0, 3, "3456789"}, RemoveCase{3, 2, "01256789"},
                      RemoveCase{8, 5, "01234567"}, RemoveCase{9, 1, "012345678"},
                      RemoveCase{0, 10, ""}, RemoveCase{0, INT_MAX, ""},
                      RemoveCase{-2, 4, "23456789"}, RemoveCase{-5, 3, "0123456789"},
                      RemoveCase{10, 1, "0123456789"}, RemoveCase{3, 0, "0123456789"},
                      RemoveCase{3, -1, "0123456789"}, RemoveCase{INT_MAX, INT_MAX, "0123456789"},
                      RemoveCase{5, INT_MAX, "01234"}),
    [](const ::testing::TestParamInfo<RemoveCase>& info) { return NameOf(info.param); });

TEST(ExByteArrayRemove, HeadRemovalMovesThePointerInsteadOfTheBytes) {
    CExByteArray a;
    AddText(a, std::string(100, 'q') + "tail");
    // Comparing with the old pointer works only because this removal leaves the storage where it
    // is.
    const std::uint8_t* before = a.m_pData;
    a.Remove(0, 40);  // the dead head (40) is still smaller than the live bytes (64)
    EXPECT_EQ(a.m_pData, before + 40);
    EXPECT_EQ(a.m_nSize, 64);
    EXPECT_EQ(Contents(a), std::string(60, 'q') + "tail");
}

TEST(ExByteArrayRemove, MemoryStaysBoundedOverManyReceiveAndConsumeCycles) {
    // The pattern of a receive buffer: bytes arrive, most are taken from the head, a partial
    // frame stays behind. Compared against a plain model all along.
    CExByteArray a;
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    std::size_t maxCapacity = 0;
    for (int cycle = 0; cycle < 20000; ++cycle) {
        std::uint8_t chunk[64];
        for (auto& b : chunk) {
            // The values run on across cycles and wrap from 255 to 0, so a lost or shifted byte
            // shows up in the comparison with the model.
            b = next++;
        }
        const int n = 1 + cycle % 64;
        a.Add(chunk, n);
        model.insert(model.end(), chunk, chunk + n);
        // Leaves 1 + cycle % 7 bytes, so 1 to 7. In cycle 0 one byte arrives and take is 0, so
        // nothing is removed.
        const int take = static_cast<int>(model.size()) - 1 - cycle % 7;  // never all
        if (take > 0) {
            a.Remove(0, take);
            model.erase(model.begin(), model.begin() + take);
        }
        ASSERT_EQ(a.m_nSize, static_cast<int>(model.size()));
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(a.m_pData[i], model[i]) << "cycle " << cycle << " byte " << i;
        }
        maxCapacity = std::max(maxCapacity, a.CapacityBytes());
    }
    // At most 7 + 64 = 71 bytes are live at once while about 650000 pass through. Staying within
    // 1024 is possible only if the dead head is reused or released.
    EXPECT_LE(maxCapacity, 1024u);
}

TEST(ExByteArrayRemove, GivesMemoryBackWhenAFewBytesOfALargeArrayRemain) {
    CExByteArray a;
    std::string big(1 << 20, 'b');
    AddText(a, big + "end");
    // 3 of 1048579 bytes stay live, so moving the pointer alone would keep about 1 MiB for them.
    a.Remove(0, 1 << 20);
    EXPECT_EQ(Contents(a), "end");
    EXPECT_LT(a.CapacityBytes(), 64u * 1024u);
}

TEST(ExByteArrayRemoveAll, EmptiesAndKeepsTheStorageOfASmallArray) {
    CExByteArray a;
    AddText(a, "abc");
    const std::size_t capacity = a.CapacityBytes();
    a.RemoveAll();
    EXPECT_EQ(a.m_nSize, 0);
    // A null m_pData says that no bytes are live, not that the storage is gone: the capacity is
    // still there.
    EXPECT_EQ(a.m_pData, nullptr);
    // Filled and emptied again and again, a small array does not reallocate.
    EXPECT_EQ(a.CapacityBytes(), capacity);
    AddText(a, "d");
    EXPECT_EQ(Contents(a), "d");
}

// ---- Space given back after a burst ----

constexpr int kBurst = 10 << 20;

// One way to cut down a large array. The action is a plain function pointer, which works because
// the lambdas in the table capture nothing.
struct ShrinkCase {
    const char* name;
    void (*leaveTwoBytes)(CExByteArray&);  // from the burst "ab" + kBurst x 'b' + "yz"
    // The contents afterwards, empty for the two rows that remove everything.
    const char* left;
};

void PrintTo(const ShrinkCase& c, std::ostream* os) {
    *os << c.name;
}

class ExByteArrayShrink : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ExByteArrayShrink, ABurstLeavesNoLargeStorageBehind) {
    CExByteArray a;
    AddText(a, "ab" + std::string(kBurst, 'b') + "yz");
    // Makes sure the storage really was large, since otherwise the limit below would prove
    // nothing.
    ASSERT_GT(a.CapacityBytes(), static_cast<std::size_t>(kBurst));
    GetParam().leaveTwoBytes(a);
    EXPECT_EQ(Contents(a), GetParam().left);
    // The braces make a temporary value, so the macro's reference parameter does not bind to the
    // class constant itself.
    EXPECT_LE(a.CapacityBytes(), std::size_t{CExByteArray::kFloorBytes});
    // Still an ordinary array afterwards.
    AddText(a, "!");
    EXPECT_EQ(Contents(a), std::string(GetParam().left) + "!");
}

// The burst is 10 MiB plus 4 bytes. MiddleRemoval starts at index 1 and removes all but two bytes,
// so the first 'a' and the last 'z' close up to "az".
INSTANTIATE_TEST_SUITE_P(
    Removals, ExByteArrayShrink,
    ::testing::Values(
        ShrinkCase{"RemoveAll", [](CExByteArray& a) { a.RemoveAll(); }, ""},
        ShrinkCase{"HeadRemoval", [](CExByteArray& a) { a.Remove(0, a.m_nSize - 2); }, "yz"},
        ShrinkCase{"TailRemoval", [](CExByteArray& a) { a.Remove(2, INT_MAX); }, "ab"},
        ShrinkCase{"MiddleRemoval", [](CExByteArray& a) { a.Remove(1, a.m_nSize - 2); }, "az"},
        ShrinkCase{"WholeRangeRemoval", [](CExByteArray& a) { a.Remove(0, a.m_nSize); }, ""}),
    NameOfCase());

// Storage well above the live bytes but within the shrink margin is kept: a buffer that
// shrinks and grows by small steps does not copy itself at every step.
TEST(ExByteArrayShrinkMargin, StorageWithinTheMarginIsKept) {
    CExByteArray a;
    AddText(a, std::string(64 * 1024, 'm'));
    const std::size_t capacity = a.CapacityBytes();
    a.Remove(0, 40 * 1024);  // 24 KiB stay of at least 64 KiB: within four times
    EXPECT_EQ(a.m_nSize, 24 * 1024);
    EXPECT_EQ(a.CapacityBytes(), capacity);
    a.Remove(0, 12 * 1024);  // 12 KiB stay: now more than four times outweighed
    EXPECT_EQ(a.m_nSize, 12 * 1024);
    // Storage that was shrunk may still be up to twice the live bytes, here 24 KiB.
    EXPECT_LE(a.CapacityBytes(), 2u * 12 * 1024);
    EXPECT_EQ(Contents(a), std::string(12 * 1024, 'm'));
}

// ---- The int count ----

struct PastIntMaxCase {
    const char* name;
    int held;   // bytes in the array before the Add
    int count;  // bytes the Add asks for
};

void PrintTo(const PastIntMaxCase& c, std::ostream* os) {
    *os << c.name;
}

class ExByteArrayPastIntMax : public ::testing::TestWithParam<PastIntMaxCase> {};

TEST_P(ExByteArrayPastIntMax, AddChangesNothingAndFails) {
    const PastIntMaxCase& c = GetParam();
    UnreadableRegion region(static_cast<std::size_t>(INT_MAX));
    // Add also returns -1 for null data, so a failed region would let the test pass for the wrong
    // reason.
    ASSERT_NE(region.Data(), nullptr);
    CExByteArray a;
    const std::string held(static_cast<std::size_t>(c.held), 'h');
    AddText(a, held);
    const std::uint8_t* data = a.m_pData;
    const std::size_t capacity = a.CapacityBytes();

    // The count alone must decide, before the storage is touched: size, pointer, capacity and
    // contents are all compared with their values from before the call.
    EXPECT_EQ(a.Add(region.Data(), c.count), -1);
    EXPECT_EQ(a.m_nSize, c.held);
    EXPECT_EQ(a.m_pData, data);
    EXPECT_EQ(a.CapacityBytes(), capacity);
    EXPECT_EQ(Contents(a), held);
}

// Both sums are INT_MAX + 1, the smallest size an int cannot hold: 1 + INT_MAX, and 10 + (INT_MAX
// - 9).
INSTANTIATE_TEST_SUITE_P(Counts, ExByteArrayPastIntMax,
                         ::testing::Values(PastIntMaxCase{"OneByteHeldThenIntMax", 1, INT_MAX},
                                           PastIntMaxCase{"TenBytesHeldThenOneTooMany", 10,
                                                          INT_MAX - 9}),
                         NameOfCase());

TEST(ExByteArrayCopy, CopiesOnlyTheLiveBytesIntoIndependentStorage) {
    CExByteArray a;
    AddText(a, "0123456789");
    a.Remove(0, 4);
    CExByteArray b(a);
    EXPECT_EQ(Contents(b), "456789");
    EXPECT_NE(b.m_pData, a.m_pData);
    // Changing the copy must not reach the original, which still has all six bytes.
    b.Remove(0, 1);
    EXPECT_EQ(Contents(a), "456789");

    CExByteArray c;
    AddText(c, "old");
    c = a;
    EXPECT_EQ(Contents(c), "456789");
    // Self-assignment through a second name: freeing the old storage before copying would lose the
    // bytes.
    const CExByteArray& same = c;
    c = same;
    EXPECT_EQ(Contents(c), "456789");
    CExByteArray empty;
    c = empty;
    EXPECT_EQ(c.m_pData, nullptr);
    EXPECT_EQ(c.m_nSize, 0);
}

// 0 can also be a stored byte, so a caller that must tell the two apart has to compare the index
// with the size.
TEST(ExByteArrayGetAt, ZeroOutsideTheLiveBytes) {
    CExByteArray a;
    AddText(a, "ab");
    EXPECT_EQ(a.GetAt(-1), 0);
    EXPECT_EQ(a.GetAt(2), 0);
    EXPECT_EQ(a.GetAt(1), 'b');
}

}  // namespace
