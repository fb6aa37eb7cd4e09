#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/files.h"
#include "support/temp_dir.h"

// Another process creating the file between the library's existence check
// and its open: this stand-in for the system's stat does so, once, for the
// path armed below, and then reports the file as missing, as the check saw
// it a moment before.
namespace {
const char *gszCreateOnStat = nullptr;
bool gfStatRaced = false;
}  // namespace

#if defined(__GLIBC__) && defined(__USE_FILE_OFFSET64) && !defined(__USE_TIME_BITS64)
#define VELA_TEST_STAT_RACE 1
extern "C" int stat64(const char *szPath, struct stat64 *pStat) noexcept
{
    using StatFn = int (*)(const char *, struct stat64 *);
    static auto pRealStat = reinterpret_cast<StatFn>(dlsym(RTLD_NEXT, "stat64"));
    if (gszCreateOnStat != nullptr && strcmp(szPath, gszCreateOnStat) == 0) {
        gszCreateOnStat = nullptr;
        gfStatRaced = vela::test::WriteFile(szPath, "written meanwhile\n");
        errno = ENOENT;
        return -1;
    }
    return pRealStat(szPath, pStat);
}
#endif

namespace {

using vela::test::ReadFile;

TEST(FileTouch, CreatesMissingFileEmpty)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/marker";
    EXPECT_EQ(0, VLIBCFileTouch(path.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);
}

TEST(FileTouch, ExistingFileUntouched)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/marker";
    ASSERT_TRUE(vela::test::WriteFile(path, "content"));
    struct timespec times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    EXPECT_EQ(0, VLIBCFileTouch(path.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(2000, st.st_mtim.tv_sec);
    EXPECT_EQ("content", ReadFile(path));
}

TEST(FileTouch, Failures)
{
    vela::test::TempDir dir;
    VLIBCErrorSet(ERR_WRITE_FAILED, "earlier", 1);
    // A directory fails, and sets no code of its own.
    EXPECT_EQ(-1, VLIBCFileTouch(dir.path().c_str()));
    EXPECT_EQ(ERR_WRITE_FAILED, VLIBCErrorGetCode());
    EXPECT_EQ(-1, VLIBCFileTouch((dir.path() + "/no/marker").c_str()));
    // A FIFO without reader fails instead of blocking.
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    EXPECT_EQ(-1, VLIBCFileTouch(fifo.c_str()));
    EXPECT_EQ(-1, VLIBCFileTouch(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("file_touch", VLIBCErrorGetFile());
}

TEST(FileTouch, FileAppearingAfterTheCheckKeepsItsContent)
{
#ifndef VELA_TEST_STAT_RACE
    GTEST_SKIP() << "no stand-in for stat on this C library";
#else
    vela::test::TempDir dir;
    std::string path = dir.path() + "/marker";
    gfStatRaced = false;
    gszCreateOnStat = path.c_str();
    EXPECT_EQ(0, VLIBCFileTouch(path.c_str()));
    gszCreateOnStat = nullptr;
    ASSERT_TRUE(gfStatRaced) << "the existence check did not go through stat";
    EXPECT_EQ("written meanwhile\n", ReadFile(path));
#endif
}

TEST(FileExist, OnlyRegularFilesFollowingLinks)
{
    vela::test::TempDir dir;
    std::string file = dir.path() + "/file";
    ASSERT_TRUE(vela::test::WriteFile(file, ""));
    ASSERT_EQ(0, symlink("file", (dir.path() + "/link").c_str()));
    ASSERT_EQ(0, symlink("none", (dir.path() + "/dangling").c_str()));
    EXPECT_EQ(1, VLIBCFileExist(file.c_str()));
    EXPECT_EQ(1, VLIBCFileExist((dir.path() + "/link").c_str()));
    EXPECT_EQ(0, VLIBCFileExist((dir.path() + "/dangling").c_str()));
    EXPECT_EQ(0, VLIBCFileExist(dir.path().c_str()));
    EXPECT_EQ(0, VLIBCFileExist((dir.path() + "/missing").c_str()));
    EXPECT_EQ(0, VLIBCFileExist(nullptr));
}

}  // namespace
