#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "updater/common/durable.h"

namespace vela::test {
namespace {

// What the run syncs holds FIFOs, links and files of every depth: the walk
// finishes without waiting on a FIFO or leaving the tree through a link,
// and what it synced reads as written, also with the cache dropped.
TEST(SyncPath, WalksATreeWithoutFollowingOrWaitingAndKeepsItsBytes)
{
    TempDir dir;
    const std::string tree = dir.path() + "/tree";
    std::filesystem::create_directories(tree + "/a/b");
    ASSERT_TRUE(WriteFile(tree + "/top", "top", 0644));
    ASSERT_TRUE(WriteFile(tree + "/a/b/deep", std::string(200000, 'd'), 0644));
    ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/nonexistent/elsewhere", tree + "/a/dangling");
    std::filesystem::create_directory_symlink(dir.path(), tree + "/loop");

    for (const bool fDrop : {false, true}) {
        SCOPED_TRACE(fDrop ? "with the cache dropped" : "synced");
        EXPECT_TRUE(fDrop ? UPDTSyncAndDropCache(tree.c_str()) : UPDTSyncPath(tree.c_str()));
        EXPECT_TRUE(fDrop ? UPDTSyncAndDropCache((tree + "/top").c_str()) : UPDTSyncPath((tree + "/top").c_str()));
        EXPECT_EQ(ReadFile(tree + "/a/b/deep"), std::string(200000, 'd'));
    }
}

TEST(SyncPath, AMissingPathFailsWithItsErrno)
{
    TempDir dir;
    errno = 0;
    EXPECT_FALSE(UPDTSyncPath((dir.path() + "/missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(UPDTSyncPath(nullptr));
    EXPECT_FALSE(UPDTSyncPath(""));
}

// A relative name is synced with the working directory that holds it.
TEST(SyncPath, ARelativeNameIsSyncedInTheWorkingDirectory)
{
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.path() + "/file", "x", 0644));
    std::filesystem::create_directory(dir.path() + "/sub");
    const std::string old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_TRUE(UPDTSyncPath("file"));
    EXPECT_TRUE(UPDTSyncPath("sub/"));
    std::filesystem::current_path(old);
}

}  // namespace
}  // namespace vela::test
