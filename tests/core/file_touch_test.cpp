/*
 * Tests VLIBCFileTouch and VLIBCFileExist. A missing file is created empty, an existing regular
 * file keeps its content and modification time, and failures return -1, some with an error record
 * or a log line. On glibc builds with 64-bit file offsets and without 64-bit time, a replacement
 * stat64 lets one test create the file at the moment of the existence check. It is driven by the
 * two globals below: the test arms the path before the call and disarms it afterwards. The
 * name-planting cases each run through RunInSandbox with their own temporary directory and syslog
 * capture.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"

// Another process creating the file between the library's existence check
// and its open: this stand-in for the system's stat does so, once, for the
// path armed below, and then reports the file as missing, as the check saw
// it a moment before.
namespace {
// Path the stat64 replacement acts on; null disables it. It is cleared on the first match, so the
// file is created at most once per arming.
const char *gszCreateOnStat = nullptr;
// Set by the replacement to the result of its write. It lets the race test tell a touch that never
// went through stat64 apart from one that did.
bool gfStatRaced = false;
}  // namespace

#if defined(__GLIBC__) && defined(__USE_FILE_OFFSET64) && !defined(__USE_TIME_BITS64)
// Defined only where the replacement below exists; the race test skips without it.
#define VELA_TEST_STAT_RACE 1
// Under these macros glibc's stat resolves to stat64, so this definition intercepts the existence
// check of the touch.
extern "C" int stat64(const char *szPath, struct stat64 *pStat) noexcept
{
    using StatFn = int (*)(const char *, struct stat64 *);
    // Resolved once, on the first call. RTLD_NEXT skips this definition, so the C library's own
    // stat64 is found instead of this function calling itself.
    static auto pRealStat = reinterpret_cast<StatFn>(dlsym(RTLD_NEXT, "stat64"));
    // Compared by content, so a copy of the armed path made inside the library still matches.
    if (gszCreateOnStat != nullptr && strcmp(szPath, gszCreateOnStat) == 0) {
        // Cleared before the write, so every later stat of the same path, including any made while
        // writing, reaches the real call.
        gszCreateOnStat = nullptr;
        gfStatRaced = vela::test::WriteFile(szPath, "written meanwhile\n");
        // Reports the name as missing, as the check saw it just before the write.
        errno = ENOENT;
        return -1;
    }
    return pRealStat(szPath, pStat);
}
#endif

namespace {

using vela::test::ReadFile;

// A missing name becomes a regular file of size 0.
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
    // times[0] is the access time and times[1] the modification time. Setting the modification
    // time to 2000 shows afterwards that the touch did not update it.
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
    // Seeds the error record so the directory case can show that the touch leaves the earlier code
    // in place. Only the null argument overwrites it, with ERR_BAD_PARAMETERS.
    VLIBCErrorSet(ERR_WRITE_FAILED, "earlier", 1);
    // A directory fails, and sets no code of its own.
    EXPECT_EQ(-1, VLIBCFileTouch(dir.path().c_str()));
    EXPECT_EQ(ERR_WRITE_FAILED, VLIBCErrorGetCode());
    // A missing parent directory fails too; the record is not checked after this call.
    EXPECT_EQ(-1, VLIBCFileTouch((dir.path() + "/no/marker").c_str()));
    EXPECT_EQ(-1, VLIBCFileTouch(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("file_touch", VLIBCErrorGetFile());
}

// An existing regular file, reached through a link or not, is left as it
// is, whoever owns it and however many names it has; whatever else stands
// at the name is neither followed nor opened: its target is never
// created, a FIFO never blocks the call, and the failure is logged.
TEST(FileTouch, LeavesWhatStandsAtTheNameAsItIs)
{
    // Owner given to the planted file in the "another user's file" case. chown to it normally
    // needs privilege.
    constexpr uid_t kOtherUser = 1000;
    // Each case plants something at path, possibly pointing at victim, and gives the result the
    // touch must return.
    struct {
        const char *szName;
        void (*plant)(const std::string &path, const std::string &victim);
        int result;
    } const kCases[] = {
        {"second name of a file", [](const std::string &path, const std::string &victim) {
             ASSERT_EQ(0, link(victim.c_str(), path.c_str()));
         }, 0},
        {"another user's file", [](const std::string &path, const std::string &) {
             ASSERT_TRUE(vela::test::WriteFile(path, "theirs"));
             ASSERT_EQ(0, chown(path.c_str(), kOtherUser, kOtherUser));
         }, 0},
        {"link to a file", [](const std::string &path, const std::string &victim) {
             ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
         }, 0},
        {"dangling link", [](const std::string &path, const std::string &victim) {
             ASSERT_EQ(0, symlink((victim + ".new").c_str(), path.c_str()));
         }, -1},
        {"FIFO without reader", [](const std::string &path, const std::string &) {
             // No process opens this FIFO for reading, so a touch that opened it for writing could
             // wait.
             ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
         }, -1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        // Each case gets its own temporary directory and log capture, so planted names and log
        // lines do not mix between cases.
        vela::test::RunInSandbox([&c] {
            vela::test::TempDir dir;
            vela::test::SyslogCapture log;
            // Start answers an empty string on success, otherwise a message that the assertion
            // shows.
            ASSERT_EQ("", log.Start(dir.path()));
            const std::string path = dir.path() + "/marker";
            const std::string victim = dir.path() + "/victim";
            ASSERT_TRUE(vela::test::WriteFile(victim, "precious"));
            c.plant(path, victim);
            struct stat before;
            // lstat, not stat: it describes the name itself, so a link replaced by a file, or the
            // reverse, shows up in the comparisons below.
            ASSERT_EQ(0, lstat(path.c_str(), &before));

            EXPECT_EQ(c.result, VLIBCFileTouch(path.c_str()));

            struct stat after;
            ASSERT_EQ(0, lstat(path.c_str(), &after));
            EXPECT_EQ(before.st_ino, after.st_ino) << "the name was replaced";
            EXPECT_EQ(before.st_mode, after.st_mode);
            EXPECT_EQ(before.st_uid, after.st_uid);
            EXPECT_EQ(before.st_nlink, after.st_nlink);
            EXPECT_EQ(before.st_size, after.st_size);
            EXPECT_EQ("precious", ReadFile(victim));
            EXPECT_NE(0, access((victim + ".new").c_str(), F_OK)) << "a link's target was created";
            // Only the failing cases check the log. The expected errno text is that of EEXIST.
            if (c.result != 0) {
                EXPECT_EQ("", log.Expect(LOG_USER | LOG_ERR, "file_touch:%d file exist: " + path + ", errno=File exists"));
            }
        });
    }
}

// The replacement stat64 creates the file during the existence check. The touch must still return
// 0, and must neither truncate nor rewrite what was written meanwhile.
TEST(FileTouch, FileAppearingAfterTheCheckKeepsItsContent)
{
#ifndef VELA_TEST_STAT_RACE
    GTEST_SKIP() << "no stand-in for stat on this C library";
#else
    vela::test::TempDir dir;
    std::string path = dir.path() + "/marker";
    gfStatRaced = false;
    // path outlives the call, so the armed pointer stays valid while the replacement may read it.
    gszCreateOnStat = path.c_str();
    EXPECT_EQ(0, VLIBCFileTouch(path.c_str()));
    // Disarms in case the touch never reached stat64, so no later stat of this path is affected.
    gszCreateOnStat = nullptr;
    ASSERT_TRUE(gfStatRaced) << "the existence check did not go through stat";
    EXPECT_EQ("written meanwhile\n", ReadFile(path));
#endif
}

// VLIBCFileExist answers 1 only for a regular file, following links. A directory, a dangling link,
// a missing name and null all give 0.
TEST(FileExist, OnlyRegularFilesFollowingLinks)
{
    vela::test::TempDir dir;
    std::string file = dir.path() + "/file";
    ASSERT_TRUE(vela::test::WriteFile(file, ""));
    // Relative targets resolve against the link's own directory, so "file" names the file created
    // above.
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
