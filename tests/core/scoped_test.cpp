/*
 * Checks the owning wrappers from core/scoped.h: UniqueList holds a list built with
 * VLIBCListAppend. UniquePipe holds a stream from VLIBCProcPopen, gives the child's wait status
 * from Close once and then holds nothing. Moving a UniquePipe empties the source, so only the new
 * owner closes the stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <utility>

#include "core/scoped.h"
#include "core/vlibc.h"

namespace {

using vela::UniqueList;
using vela::UniquePipe;

TEST(UniqueList, FollowsTheBlockAsTheListGrows)
{
    UniqueList list;
    ASSERT_TRUE(list);
    const std::string item(100, 'x');
    for (int i = 0; i < 50; ++i) {
        // Appends go through list.address(), so the wrapper still holds the list after 50 appends
        // of 100 bytes each; each append returns the new item's index.
        ASSERT_EQ(i, VLIBCListAppend(list.address(), item.c_str()));
    }
    EXPECT_EQ(50, list.count());
    EXPECT_EQ(50, list->count);
    EXPECT_EQ(item, VLIBCListGet(list.get(), 49));
}

TEST(UniquePipe, CloseGivesTheChildsWaitStatusOnce)
{
    UniquePipe stream(VLIBCProcPopen("/bin/sh", "r", "-c", "echo out; exit 3", nullptr));
    ASSERT_TRUE(stream);
    char szLine[16] = {};
    ASSERT_NE(nullptr, VLIBCProcFgets(szLine, sizeof(szLine), stream.get()));
    EXPECT_STREQ("out\n", szLine);
    const int status = stream.Close();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_FALSE(stream);

    // An earlier error record is set first; the second Close must return -1 and leave that record
    // unchanged.
    VLIBCErrorSet(ERR_GENERIC_FAILURE, "earlier", 1);
    EXPECT_EQ(-1, stream.Close());
    EXPECT_EQ(ERR_GENERIC_FAILURE, VLIBCErrorGetCode());
}

TEST(UniquePipe, HoldsNothingAfterAFailedPopen)
{
    // Mode "x" is refused, so the wrapper starts out empty.
    UniquePipe stream(VLIBCProcPopen("/bin/true", "x", nullptr));
    EXPECT_FALSE(stream);
    EXPECT_EQ(nullptr, stream.get());
    EXPECT_EQ(-1, stream.Close());
}

TEST(UniquePipe, MovesTheStreamToTheNewOwner)
{
    UniquePipe first(VLIBCProcPopen("/bin/true", "r", nullptr));
    ASSERT_TRUE(first);
    UniquePipe second(std::move(first));
    EXPECT_FALSE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(0, second.Close());
}

}  // namespace
