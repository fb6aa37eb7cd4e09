/*
 * VLIBCListGet answers the text of items 0 to count - 1. Any other index gives null and records
 * ERR_BAD_PARAMETERS under "list_get"; a null list gives null.
 */
#include <gtest/gtest.h>

#include "core/list_support.h"
#include "core/vlibc.h"

namespace {

using vela::UniqueList;

TEST(ListGet, IndexOutsideItemsIsRefused)
{
    UniqueList list;
    ASSERT_EQ(0, VLIBCListAppend(list.address(), "a"));
    ASSERT_EQ(1, VLIBCListAppend(list.address(), "b"));
    EXPECT_STREQ("b", VLIBCListGet(list.get(), 1));
    // 2 equals the count, the first index past the items.
    for (int index : {2, -1}) {
        SCOPED_TRACE(index);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(nullptr, VLIBCListGet(list.get(), index));
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
        EXPECT_STREQ("list_get", VLIBCErrorGetFile());
    }
    EXPECT_EQ(nullptr, VLIBCListGet(nullptr, 0));
}

}  // namespace
