/*
 * Tests VELAFSMkdirP, which creates every missing directory of a path and reports through its stop
 * pointer where it ended. The cases cover trailing and doubled slashes and a regular file standing
 * in the path, which is refused or, when fReplace is set, replaced. They also cover a mkdir
 * refused by a read-only mount, the handling of mode and umask, and which directories get the
 * given owner. On failure the error code and file tag are read back from VLIBCError, and errno is
 * checked as well.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc_error.h"
#include "fs/vela_fs.h"
#include "support/child_sandbox.h"
#include "support/temp_dir.h"

namespace vela::test {
namespace {

// These all-ones values leave the setting unspecified; with kNoMode a directory is made 0777 under
// the umask.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);
constexpr mode_t kNoMode = static_cast<mode_t>(-1);

bool IsDir(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class MkdirPTest : public ::testing::Test {
protected:
    std::string Path(const std::string &rest) const { return temp_.path() + rest; }

    void MakeFile(const std::string &rest) const { ASSERT_EQ("", WriteText(Path(rest), "x")); }

    TempDir temp_;
};

TEST_F(MkdirPTest, CreatesEveryMissingParent)
{
    std::string path = Path("/a/b/c");
    const char *pStop = nullptr;
    ASSERT_EQ(0, VELAFSMkdirP(path.c_str(), &pStop, 0, kNoUid, kNoGid, kNoMode));
    EXPECT_TRUE(IsDir(path));
    // On success the stop pointer ends at the terminating zero of the path.
    EXPECT_EQ(path.c_str() + path.size(), pStop);
}

TEST_F(MkdirPTest, TrailingAndRepeatedSlashes)
{
    std::string path = Path("//x//y/");
    const char *pStop = nullptr;
    ASSERT_EQ(0, VELAFSMkdirP(path.c_str(), &pStop, 0, kNoUid, kNoGid, kNoMode));
    EXPECT_TRUE(IsDir(Path("/x/y")));
    EXPECT_EQ(path.c_str() + path.size() - 1, pStop);  // its final "/"
}

TEST_F(MkdirPTest, RootSucceedsWithoutCreating)
{
    // A null stop pointer is accepted.
    EXPECT_EQ(0, VELAFSMkdirP("/", nullptr, 0, kNoUid, kNoGid, kNoMode));
}

struct IN_THE_WAY_CASE {
    const char *szName;
    const char *szFile;    // regular file made below the temp dir
    const char *szTarget;  // path asked for, below the temp dir
    int32_t fReplace;
    int result;
    int code;
    int err;
    const char *szStop;  // rest of the path from *pszStop on
};

// Without replacing, a file as the last part gives EEXIST with the stop at the end, and a file
// inside the path gives ENOTDIR with the stop at the slash after it. With fReplace set, the file
// gives way to a directory.
const IN_THE_WAY_CASE kInTheWayCases[] = {
    {"LastComponentIsAFile", "/f", "/f", 0, -1, ERR_ALREADY_EXISTS, EEXIST, ""},
    {"InnerComponentIsAFile", "/f", "/f/g/h", 0, -1, ERR_NOT_DIRECTORY, ENOTDIR, "/g/h"},
    {"LastFileReplaced", "/f", "/f", 1, 0, 0, 0, ""},
    {"InnerFileReplaced", "/f", "/f/g", 1, 0, 0, 0, ""},
};

class InTheWayTest : public MkdirPTest, public ::testing::WithParamInterface<IN_THE_WAY_CASE> {};

TEST_P(InTheWayTest, FailsOrReplaces)
{
    const IN_THE_WAY_CASE &c = GetParam();
    MakeFile(c.szFile);
    std::string path = Path(c.szTarget);
    const char *pStop = nullptr;
    // Both error records are cleared first so that earlier values cannot match.
    VLIBCErrorSet(0, "none", 0);
    errno = 0;
    int result = VELAFSMkdirP(path.c_str(), &pStop, c.fReplace, kNoUid, kNoGid, kNoMode);
    // errno is saved at once, before the checks below can change it.
    int err = errno;
    EXPECT_EQ(c.result, result);
    ASSERT_NE(nullptr, pStop);
    EXPECT_STREQ(c.szStop, pStop);
    if (c.result != 0) {
        EXPECT_EQ(c.code, VLIBCErrorGetCode());
        EXPECT_STREQ("fs_mkdir_p", VLIBCErrorGetFile());
        EXPECT_EQ(c.err, err);
        // The refused file is left in place and is not turned into a directory.
        EXPECT_FALSE(IsDir(Path(c.szFile)));
    } else {
        EXPECT_TRUE(IsDir(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, InTheWayTest, ::testing::ValuesIn(kInTheWayCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST_F(MkdirPTest, FailedMkdirKeepsWhatWasMade)
{
    // A read-only parent cannot take the new directory (not even as root).
    TempDir temp;
    std::string dir = temp.path();
    RunInSandbox([&]() -> std::string {
        if (mkdir((dir + "/ro").c_str(), 0755) != 0 || mount("t", (dir + "/ro").c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
            return Errno("read-only tmpfs");
        }
        std::string path = dir + "/ro/new";
        const char *pStop = nullptr;
        int result = VELAFSMkdirP(path.c_str(), &pStop, 0, kNoUid, kNoGid, kNoMode);
        // The mkdir under the read-only mount fails on the last part, so the stop is at the end of
        // the path and the code is ERR_MKDIR_FAILED.
        if (result != -1 || VLIBCErrorGetCode() != ERR_MKDIR_FAILED || pStop != path.c_str() + path.size()) {
            return "result " + std::to_string(result) + ", code " + std::to_string(VLIBCErrorGetCode());
        }
        return "";
    });
}

TEST_F(MkdirPTest, ModeIsAppliedExactlyAndTheUmaskRestored)
{
    mode_t old = umask(022);
    std::string path = Path("/m/n");
    // With an explicit mode the umask is not applied during creation, so /m is exactly 0775, and
    // the umask is 022 again afterwards.
    ASSERT_EQ(0, VELAFSMkdirP(path.c_str(), nullptr, 0, kNoUid, kNoGid, 0775));
    EXPECT_EQ(022u, umask(022));
    struct stat st {};
    ASSERT_EQ(0, stat(Path("/m").c_str(), &st));
    EXPECT_EQ(0775u, st.st_mode & 07777);
    ASSERT_EQ(0, VELAFSMkdirP(Path("/d").c_str(), nullptr, 0, kNoUid, kNoGid, kNoMode));
    ASSERT_EQ(0, stat(Path("/d").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);  // 0777 under the umask
    umask(old);
}

TEST_F(MkdirPTest, OwnerOfCreatedDirectoriesOnly)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give directories away";
    }
    ASSERT_EQ(0, mkdir(Path("/old").c_str(), 0755));
    ASSERT_EQ(0, chown(Path("/old").c_str(), 123, 456));
    // uid -1 with gid 0: the effective user and group 0.
    ASSERT_EQ(0, VELAFSMkdirP(Path("/old/new").c_str(), nullptr, 0, kNoUid, 0, kNoMode));
    struct stat st {};
    ASSERT_EQ(0, stat(Path("/old").c_str(), &st));
    // The existing /old keeps its owner; only the directory that was made gets the new one.
    EXPECT_EQ(123u, st.st_uid);
    EXPECT_EQ(456u, st.st_gid);
    ASSERT_EQ(0, stat(Path("/old/new").c_str(), &st));
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    ASSERT_EQ(0, VELAFSMkdirP(Path("/p/q").c_str(), nullptr, 0, 77, 88, kNoMode));
    // The intermediate /p gets the given owner too, not just the last part.
    ASSERT_EQ(0, stat(Path("/p").c_str(), &st));
    EXPECT_EQ(77u, st.st_uid);
    EXPECT_EQ(88u, st.st_gid);
}

TEST(MkdirPArgumentTest, NullOrEmptyPathIsRefused)
{
    VLIBCErrorSet(0, "none", 0);
    EXPECT_EQ(-1, VELAFSMkdirP(nullptr, nullptr, 0, kNoUid, kNoGid, kNoMode));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    VLIBCErrorSet(0, "none", 0);
    EXPECT_EQ(-1, VELAFSMkdirP("", nullptr, 0, kNoUid, kNoGid, kNoMode));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
}

}  // namespace
}  // namespace vela::test
