#include <gtest/gtest.h>

#include "core/list_support.h"
#include "core/vlibc.h"

namespace {

using vela::test::OwnedList;

TEST(ListGet, IndexOutsideItemsIsRefused)
{
    OwnedList list;
    ASSERT_EQ(0, VLIBCListAppend(list.ppList(), "a"));
    ASSERT_EQ(1, VLIBCListAppend(list.ppList(), "b"));
    EXPECT_STREQ("b", VLIBCListGet(list.get(), 1));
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
