#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/list_support.h"
#include "core/vlibc.h"

namespace {

using vela::test::ExpectConsistent;
using vela::test::Items;
using vela::test::kHeader;
using vela::test::kSlot;
using vela::UniqueList;
using Strings = std::vector<std::string>;

TEST(ListInsert, AppendPrependAndMiddleKeepOrder)
{
    UniqueList list;
    EXPECT_EQ(0, VLIBCListAppend(list.address(), "b"));
    EXPECT_EQ(1, VLIBCListAppend(list.address(), "d"));
    EXPECT_EQ(0, VLIBCListPrepend(list.address(), "a"));
    EXPECT_EQ(2, VLIBCListInsertAt(list.address(), 2, "c"));
    EXPECT_EQ(Strings({"a", "b", "c", "d"}), Items(list.get()));
    // Each item costs its text, its terminator and one slot.
    EXPECT_EQ(512 - kHeader - 4 * (2 + kSlot), list->cbFree);
    ExpectConsistent(list.get());
}

TEST(ListInsert, IndexBeyondCountLeavesGaps)
{
    UniqueList list;
    ASSERT_EQ(5, VLIBCListInsertAt(list.address(), 5, "x"));
    EXPECT_EQ(6, list->count);
    EXPECT_EQ(512 - kHeader - 6 * kSlot - 2, list->cbFree);
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ("", VLIBCListGet(list.get(), i));
        EXPECT_EQ(list->pEmpty, VLIBCListGet(list.get(), i));
    }
    EXPECT_STREQ("x", VLIBCListGet(list.get(), 5));
    // Gaps are no items: the empty text is found only once stored as one.
    EXPECT_EQ(-1, VLIBCListFind(list.get(), ""));
    ASSERT_EQ(6, VLIBCListAppend(list.address(), ""));
    EXPECT_EQ(6, VLIBCListFind(list.get(), ""));
    ExpectConsistent(list.get());
}

TEST(ListInsert, GrowthDoublesAndKeepsItems)
{
    UniqueList list;
    Strings expected;
    while (list->cbTotal == 512) {
        std::string text = "item" + std::to_string(expected.size());
        ASSERT_EQ(static_cast<int>(expected.size()), VLIBCListAppend(list.address(), text.c_str()));
        expected.push_back(text);
    }
    EXPECT_EQ(1024, list->cbTotal);
    EXPECT_EQ(expected, Items(list.get()));
    ExpectConsistent(list.get());
}

TEST(ListInsert, LongTextGrowsSeveralTimesInOneCall)
{
    UniqueList list;
    std::string text(1100, 'x');  // longer than twice the 512-byte block
    int expectedTotal = 512;
    while (expectedTotal - kHeader < static_cast<int>(text.size()) + 1 + kSlot) {
        expectedTotal *= 2;
    }
    ASSERT_EQ(0, VLIBCListAppend(list.address(), text.c_str()));
    EXPECT_EQ(2048, expectedTotal);
    EXPECT_EQ(expectedTotal, list->cbTotal);
    EXPECT_EQ(text, VLIBCListGet(list.get(), 0));
    ExpectConsistent(list.get());
}

TEST(ListInsert, RefusesBadArguments)
{
    UniqueList list;
    STR_LIST *pNull = nullptr;
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"null address", VLIBCListInsertAt(nullptr, 0, "a")},
        {"null list", VLIBCListInsertAt(&pNull, 0, "a")},
        {"null text", VLIBCListInsertAt(list.address(), 0, nullptr)},
        {"negative index", VLIBCListInsertAt(list.address(), -1, "a")},
        {"append null list", VLIBCListAppend(&pNull, "a")},
        {"append null text", VLIBCListAppend(list.address(), nullptr)},
        {"prepend null address", VLIBCListPrepend(nullptr, "a")},
        {"prepend null text", VLIBCListPrepend(list.address(), nullptr)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, c.result);
    }
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("list_insert", VLIBCErrorGetFile());
    EXPECT_EQ(0, list->count);
}

// Room for one slot per position up to such an index does not fit the
// 32-bit size words: it must be refused, not wrapped around into a small
// number that lets the slots be written far past the block.
TEST(ListInsert, RefusesIndexWhoseRoomCannotBeHeld)
{
    UniqueList list;
    ASSERT_EQ(0, VLIBCListAppend(list.address(), "keep"));
    STR_LIST *pBefore = list.get();
    int freeBefore = list->cbFree;
    for (int index : {INT_MAX, INT_MAX - 1, INT_MAX / kSlot, 0x20000000}) {
        SCOPED_TRACE(index);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, VLIBCListInsertAt(list.address(), index, "x"));
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
        EXPECT_EQ(pBefore, list.get());
        EXPECT_EQ(512, list->cbTotal);
        EXPECT_EQ(freeBefore, list->cbFree);
        EXPECT_EQ(Strings({"keep"}), Items(list.get()));
    }
}

// A list that cannot double any more (its size word would overflow) fails
// the insertion with out-of-memory and stays as it was.
TEST(ListInsert, GrowthBeyondSizeWordFailsCleanly)
{
    UniqueList list;
    ASSERT_EQ(0, VLIBCListAppend(list.address(), "keep"));
    STR_LIST saved = *list.get();
    // Pretend the block is already at the largest doublable size and full.
    list->cbTotal = INT_MAX / 2 + 1;
    list->cbFree = 0;
    EXPECT_EQ(-1, VLIBCListAppend(list.address(), "x"));
    EXPECT_EQ(ERR_OUT_OF_MEMORY, VLIBCErrorGetCode());
    EXPECT_STREQ("list_insert", VLIBCErrorGetFile());
    EXPECT_EQ(1, list->count);
    *list.get() = saved;
    EXPECT_EQ(Strings({"keep"}), Items(list.get()));
}

TEST(ListInsert, SortedByteOrderIgnoresIndex)
{
    UniqueList list;
    list->sortMode = LIST_SORT_CASE;
    EXPECT_EQ(0, VLIBCListInsertAt(list.address(), 7, "m"));
    EXPECT_EQ(0, VLIBCListInsertAt(list.address(), 0, "d"));
    EXPECT_EQ(2, VLIBCListAppend(list.address(), "t"));
    EXPECT_EQ(Strings({"d", "m", "t"}), Items(list.get()));
    // An equal item goes in front of the one the search met.
    char *szFirstM = VLIBCListGet(list.get(), 1);
    EXPECT_EQ(1, VLIBCListPrepend(list.address(), "m"));
    EXPECT_EQ(Strings({"d", "m", "m", "t"}), Items(list.get()));
    EXPECT_EQ(szFirstM, VLIBCListGet(list.get(), 2));
    // Byte order: upper case before lower case.
    EXPECT_EQ(0, VLIBCListAppend(list.address(), "Z"));
    ExpectConsistent(list.get());
}

TEST(ListInsert, SortedNoCaseUsesCollationOrderOfMixedCaseNames)
{
    UniqueList list;
    list->sortMode = LIST_SORT_NOCASE;
    for (const char *szName : {"banana", "Zebra", "apple", "Cherry", "Banana", "édition", "Apple"}) {
        ASSERT_GE(VLIBCListAppend(list.address(), szName), 0) << szName;
    }
    Strings items = Items(list.get());
    ASSERT_EQ(7u, items.size());
    for (size_t i = 1; i < items.size(); ++i) {
        EXPECT_LE(VLIBCUnicodeUtf8StrCaseCmp(items[i - 1].c_str(), items[i].c_str()), 0)
            << items[i - 1] << " before " << items[i];
    }
    // Letters, not bytes, decide: "Zebra" is last although "Z" < "a", and
    // the accented e sorts with e, before Z.
    EXPECT_EQ("Zebra", items.back());
    EXPECT_EQ("édition", items[items.size() - 2]);
    EXPECT_EQ(0, VLIBCUnicodeUtf8StrCaseCmp(items[0].c_str(), "APPLE"));
    EXPECT_EQ(0, VLIBCUnicodeUtf8StrCaseCmp(items[1].c_str(), "APPLE"));
}

// An item of the list itself may be inserted again, also when that makes
// the list grow and leave its old block.
TEST(ListInsert, ItemOfTheSameListSurvivesTheGrowth)
{
    UniqueList list;
    const std::string text(100, 'x');
    while (list->cbFree >= static_cast<int>(text.size() + 1 + kSlot)) {
        ASSERT_GE(VLIBCListAppend(list.address(), text.c_str()), 0);
    }
    const int cbBefore = list->cbTotal;
    const int count = list->count;
    ASSERT_EQ(count, VLIBCListAppend(list.address(), VLIBCListGet(list.get(), 0)));
    EXPECT_GT(list->cbTotal, cbBefore) << "the insertion must have grown the list";
    EXPECT_EQ(text, VLIBCListGet(list.get(), count));
    ExpectConsistent(list.get());
}

}  // namespace
