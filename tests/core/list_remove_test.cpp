/*
 * Tests removal by index, from the head and from the tail. Later slots move down by one, the
 * removed text stays in the block, and only the slot's room is freed. Refused calls answer null,
 * record ERR_BAD_PARAMETERS under "list_remove", and leave the list unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/list_support.h"
#include "core/vlibc.h"

namespace {

using vela::test::ExpectConsistent;
using vela::test::Items;
using vela::test::kSlot;
using vela::UniqueList;
using Strings = std::vector<std::string>;

// A fatal assertion here returns only from Fill, not from the calling test.
void Fill(UniqueList *pList, const Strings &items)
{
    for (const std::string &item : items) {
        ASSERT_GE(VLIBCListAppend(pList->address(), item.c_str()), 0);
    }
}

TEST(ListRemove, MiddleItemMovesLaterOnesDown)
{
    UniqueList list;
    Fill(&list, {"a", "b", "c", "d"});
    int freeBefore = list->cbFree;
    // The answered pointer refers to the text inside the list's block.
    char *szRemoved = VLIBCListRemove(list.get(), 1);
    ASSERT_STREQ("b", szRemoved);
    EXPECT_EQ(Strings({"a", "c", "d"}), Items(list.get()));
    // Only the slot comes back; the text stays readable in the block.
    EXPECT_EQ(freeBefore + kSlot, list->cbFree);
    // Read again after the later slots have moved, showing the text itself was not overwritten.
    EXPECT_STREQ("b", szRemoved);
    ExpectConsistent(list.get());
}

TEST(ListRemove, HeadAndTail)
{
    UniqueList list;
    Fill(&list, {"a", "b", "c"});
    EXPECT_STREQ("a", VLIBCListRemoveHead(list.get()));
    EXPECT_STREQ("c", VLIBCListRemoveTail(list.get()));
    EXPECT_EQ(Strings({"b"}), Items(list.get()));
    // Removing the last item leaves a count of 0.
    EXPECT_STREQ("b", VLIBCListRemoveTail(list.get()));
    EXPECT_EQ(0, list->count);
    ExpectConsistent(list.get());
}

TEST(ListRemove, Refusals)
{
    UniqueList empty;
    UniqueList two;
    Fill(&two, {"a", "b"});
    struct Case {
        const char *name;
        char *result;
    } cases[] = {
        {"null list", VLIBCListRemove(nullptr, 0)},
        {"empty list", VLIBCListRemove(empty.get(), 0)},
        {"negative index", VLIBCListRemove(two.get(), -1)},
        {"index count", VLIBCListRemove(two.get(), 2)},
        {"head of null", VLIBCListRemoveHead(nullptr)},
        {"tail of null", VLIBCListRemoveTail(nullptr)},
        {"head of empty", VLIBCListRemoveHead(empty.get())},
        {"tail of empty", VLIBCListRemoveTail(empty.get())},
    };
    // All results were computed when the array was built, in the listed order. The error record
    // checked below therefore comes from the last of them, "tail of empty".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nullptr, c.result);
    }
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("list_remove", VLIBCErrorGetFile());
    // The refused calls on two removed nothing.
    EXPECT_EQ(Strings({"a", "b"}), Items(two.get()));
}

}  // namespace
