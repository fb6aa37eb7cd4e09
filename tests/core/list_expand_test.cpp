/*
 * Tests VLIBCListExpand, which doubles the block, repacks the live texts and keeps the list's sort
 * mode and gaps. It also checks the refusal, with ERR_OUT_OF_MEMORY, when doubling would overflow
 * the int size, and that the list is left intact after that refusal.
 */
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

// Before the removal the items are gone, one, a gap at index 2, and three. Removing the head
// leaves one, a gap and three.
TEST(ListExpand, RepacksLiveTextsAndKeepsGaps)
{
    UniqueList list;
    ASSERT_EQ(0, VLIBCListAppend(list.address(), "gone"));
    ASSERT_EQ(1, VLIBCListAppend(list.address(), "one"));
    ASSERT_EQ(3, VLIBCListInsertAt(list.address(), 3, "three"));
    ASSERT_STREQ("gone", VLIBCListRemoveHead(list.get()));
    list->sortMode = LIST_SORT_CASE;

    STR_LIST *pBigger = VLIBCListExpand(list.get());
    ASSERT_NE(nullptr, pBigger);
    *list.address() = pBigger;  // the old block is released by the expansion

    // 512 doubled. The free room is 1024 minus the header, three slots, "one" with its terminator
    // (4 bytes) and "three" with its terminator (6 bytes); the 5 bytes of "gone" are not carried
    // over.
    EXPECT_EQ(1024, list->cbTotal);
    EXPECT_EQ(LIST_SORT_CASE, list->sortMode);
    EXPECT_EQ(Strings({"one", "", "three"}), Items(list.get()));
    // The gap still points at the new block's shared empty byte; nothing is copied for it.
    EXPECT_EQ(list->pEmpty, VLIBCListGet(list.get(), 1));
    // The removed text is left behind: only the live texts take room.
    EXPECT_EQ(1024 - kHeader - 3 * kSlot - 4 - 6, list->cbFree);
    // Repacked in item order from the block's end downward.
    EXPECT_EQ(list->pEmpty - 3, VLIBCListGet(list.get(), 0));
    ExpectConsistent(list.get());
}

TEST(ListExpand, RefusesDoublingPastTheSizeWord)
{
    UniqueList list;
    ASSERT_EQ(0, VLIBCListAppend(list.address(), "keep"));
    int total = list->cbTotal;
    // Doubling INT_MAX / 2 + 1 exceeds INT_MAX. The size is set directly so the refusal is reached
    // without allocating anything that large.
    list->cbTotal = INT_MAX / 2 + 1;
    EXPECT_EQ(nullptr, VLIBCListExpand(list.get()));
    EXPECT_EQ(ERR_OUT_OF_MEMORY, VLIBCErrorGetCode());
    EXPECT_STREQ("list_expand", VLIBCErrorGetFile());
    // The real size is restored before the items are read back and before the list is released.
    list->cbTotal = total;
    // The refused expansion left the block and its items unchanged.
    EXPECT_EQ(Strings({"keep"}), Items(list.get()));
}

}  // namespace
