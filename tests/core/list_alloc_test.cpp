/*
 * Tests creation and reset of STR_LIST blocks through UniqueList. It covers the 512-byte floor on
 * the block size, the fields of a fresh list, and a reset that empties a list in place without
 * changing its size or sort mode. ExpectConsistent checks the block layout after each step.
 */
#include <gtest/gtest.h>

#include "core/list_support.h"
#include "core/vlibc.h"

namespace {

using vela::test::ExpectConsistent;
using vela::test::kHeader;
using vela::UniqueList;

// Requests below 512, including 0 and negative ones, give 512. Larger requests are kept as they
// are, not rounded, as 777 shows.
TEST(ListAlloc, BlockSizeHasFloorOf512)
{
    struct Case {
        int requested;
        int total;
    } cases[] = {{0, 512}, {100, 512}, {-5, 512}, {512, 512}, {1024, 1024}, {777, 777}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        UniqueList list(c.requested);
        ASSERT_NE(nullptr, list.get());
        EXPECT_EQ(c.total, list->cbTotal);
        EXPECT_EQ(0, list->count);
        // A fresh list has no slots and no texts, so all room but the header is free.
        EXPECT_EQ(c.total - kHeader, list->cbFree);
        EXPECT_EQ(LIST_SORT_NONE, list->sortMode);
        // Texts are stored downward from the block's end; with none stored, pStrTop is the end
        // itself.
        EXPECT_EQ(reinterpret_cast<char *>(list.get()) + c.total, list->pStrTop);
        ExpectConsistent(list.get());
    }
}

TEST(ListAlloc, FreeAndResetAcceptNull)
{
    VLIBCListFree(nullptr);
    EXPECT_EQ(nullptr, VLIBCListReset(nullptr));
}

TEST(ListReset, EmptiesInPlaceKeepingSizeAndSortMode)
{
    UniqueList list;
    for (int i = 0; i < 100; ++i) {
        // 100 texts of 10 bytes each, plus their slots, exceed 512 bytes, so the list grows; the
        // check below confirms it.
        ASSERT_EQ(i, VLIBCListAppend(list.address(), "some text"));
    }
    int total = list->cbTotal;
    ASSERT_GT(total, 512);
    list->sortMode = LIST_SORT_CASE;

    // Reset answers the same pointer: the block is reused, not reallocated.
    EXPECT_EQ(list.get(), VLIBCListReset(list.get()));
    EXPECT_EQ(total, list->cbTotal);
    EXPECT_EQ(LIST_SORT_CASE, list->sortMode);
    EXPECT_EQ(0, list->count);
    EXPECT_EQ(total - kHeader, list->cbFree);
    ExpectConsistent(list.get());

    // The first text after a reset ends at the block's last byte again.
    ASSERT_EQ(0, VLIBCListAppend(list.address(), "abc"));
    // pEmpty is the block's last byte, so a text starting at pEmpty - 3 holds its three letters
    // directly below it.
    EXPECT_EQ(list->pEmpty - 3, VLIBCListGet(list.get(), 0));
    ExpectConsistent(list.get());
}

}  // namespace
