/*
 * Tests VLIBCListDump2Str, which joins the fixture's items "a", "b" and "c" with a separator into
 * a caller's buffer and answers the number of characters written. When the next piece does not fit
 * with its terminator, it answers -1 and records ERR_NO_SPACE. Bad arguments give -1 and
 * ERR_BAD_PARAMETERS.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/list_support.h"
#include "core/vlibc.h"

namespace {

using vela::UniqueList;

// Builds a fresh three-item list for each test.
class ListDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *sz : {"a", "b", "c"}) {
            ASSERT_GE(VLIBCListAppend(abc_.address(), sz), 0);
        }
    }
    UniqueList abc_;
};

TEST_F(ListDump, JoinsWhenTextAndTerminatorFit)
{
    char buf[8];
    // "a, b, c" is 7 characters; with its terminator it needs exactly 8.
    EXPECT_EQ(7, VLIBCListDump2Str(abc_.get(), ", ", buf, 8));
    EXPECT_STREQ("a, b, c", buf);
}

TEST_F(ListDump, TooSmallKeepsWhatWasJoined)
{
    char buf[7];
    // One byte short. ", c" plus the terminator would need bytes 4 to 7, so the join stops after
    // "a, b" and the rest of the buffer is zero.
    EXPECT_EQ(-1, VLIBCListDump2Str(abc_.get(), ", ", buf, 7));
    EXPECT_EQ(ERR_NO_SPACE, VLIBCErrorGetCode());
    EXPECT_STREQ("list_dump_2_str", VLIBCErrorGetFile());
    EXPECT_EQ(std::string("a, b\0\0\0", 7), std::string(buf, 7));
}

TEST_F(ListDump, EmptySeparatorJoinsDirectly)
{
    char buf[4];
    // 3 characters plus the terminator fill the 4 bytes exactly.
    EXPECT_EQ(3, VLIBCListDump2Str(abc_.get(), "", buf, 4));
    EXPECT_STREQ("abc", buf);
}

TEST_F(ListDump, EmptyListGivesZeroedBuffer)
{
    UniqueList empty;
    // Prefilled with 'x' so the check shows that the whole buffer, not just its first byte, is
    // zeroed.
    char buf[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(0, VLIBCListDump2Str(empty.get(), ",", buf, 5));
    EXPECT_EQ(std::string(5, '\0'), std::string(buf, 5));
}

TEST_F(ListDump, Refusals)
{
    char buf[8];
    EXPECT_EQ(-1, VLIBCListDump2Str(nullptr, ",", buf, 8));
    EXPECT_EQ(-1, VLIBCListDump2Str(abc_.get(), nullptr, buf, 8));
    EXPECT_EQ(-1, VLIBCListDump2Str(abc_.get(), ",", nullptr, 8));
    // A size of zero and a negative size are refused alike.
    EXPECT_EQ(-1, VLIBCListDump2Str(abc_.get(), ",", buf, 0));
    EXPECT_EQ(-1, VLIBCListDump2Str(abc_.get(), ",", buf, -1));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
}

}  // namespace
