#include <gtest/gtest.h>

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "updater/common/shell.h"
#include "updater/common/run_state.h"

namespace vela::test {
namespace {

std::string Expect(bool fOk, const std::string &what)
{
    return fOk ? "" : what + "\n";
}

std::string MountTable()
{
    return ReadFile("/proc/mounts");
}

bool IsMountPoint(const std::string &path)
{
    return MountTable().find(" " + path + " ") != std::string::npos;
}

// Runs body in a child with private mounts and a recorded syslog.
void RunLogged(const std::function<std::string(SyslogCapture &)> &body, bool fMiniRoot = false)
{
    RunInSandbox(
        [&]() -> std::string {
            TempDir capDir;
            SyslogCapture capture;
            if (std::string why = capture.Start(capDir.path()); !why.empty()) {
                return why;
            }
            return body(capture);
        },
        {.fMiniRoot = fMiniRoot});
}

TEST(UPDTExecuteTest, JudgesTheExitStatus)
{
    RunLogged([](SyslogCapture &capture) {
        std::string failures = Expect(UPDTExecute("exit 0") == 0, "exit 0") +
                               Expect(UPDTExecute("exit 3") == -1, "exit 3") +
                               Expect(UPDTExecute(nullptr) == -1, "NULL");
        failures += capture.Expect(LOG_USER | LOG_ERR,
                                   "updater:%d UPDTExecute(%d): failed to execute cmd=[exit 3], ret = 3");
        return failures + Expect(capture.Lines().size() == 1, "one line only");
    });
}

TEST(UPDTExecuteTest, CommandKilledBySignalFails)
{
    RunLogged([](SyslogCapture &capture) {
        std::string failures = Expect(UPDTExecute("kill -9 $$") == -1, "killed");
        return failures + capture.Expect(LOG_USER | LOG_ERR,
                              "updater:%d UPDTExecute(%d): failed to execute cmd=[kill -9 $$], ret = 137");
    });
}

class UPDTUmountTest : public ::testing::TestWithParam<int> {};

TEST_P(UPDTUmountTest, UnmountsInEitherEnvironment)
{
    gfInstallerEnv = GetParam();
    RunLogged([](SyslogCapture &capture) {
        TempDir point;
        std::string inner = point.path() + "/inner";
        if (mount("outer", point.path().c_str(), "tmpfs", 0, nullptr) != 0 || mkdir(inner.c_str(), 0755) != 0 ||
            mount("inner", inner.c_str(), "tmpfs", 0, nullptr) != 0) {
            return Errno("mount");
        }
        std::string failures;
        if (gfInstallerEnv) {
            // Forced: the nested mount is unmounted on its own first.
            failures += Expect(UPDTUmount(inner.c_str()) == 0, "inner");
        }
        failures += Expect(UPDTUmount(point.path().c_str()) == 0, "outer");
        failures += Expect(!IsMountPoint(point.path()) && !IsMountPoint(inner), MountTable());
        failures += Expect(UPDTUmount(point.path().c_str()) != 0, "not mounted any more");
        return failures + Expect(capture.Lines().empty(), "logged something");
    });
    gfInstallerEnv = 0;
}

// umount resolves a link at its path: one planted where a mount point was
// would have it unmount the file system the link names.
TEST_P(UPDTUmountTest, NeverUnmountsThroughALink)
{
    gfInstallerEnv = GetParam();
    RunLogged([](SyslogCapture &capture) {
        TempDir dir;
        const std::string target = dir.path() + "/target";
        const std::string link = dir.path() + "/bootmnt";
        if (mkdir(target.c_str(), 0755) != 0 || mount("target", target.c_str(), "tmpfs", 0, nullptr) != 0 ||
            symlink(target.c_str(), link.c_str()) != 0) {
            return Errno("mount");
        }
        std::string failures = Expect(UPDTUmount(link.c_str()) != 0, "result");
        failures += Expect(IsMountPoint(target), "the link's target was unmounted");
        failures += Expect(UPDTUmount((dir.path() + "/missing").c_str()) != 0, "missing path");
        failures += capture.Expect(LOG_USER | LOG_ERR, "updater:%d " + link + " is no directory: not unmounted");
        return failures + Expect(capture.Lines().size() == 1, "one line only");
    });
    gfInstallerEnv = 0;
}

INSTANTIATE_TEST_SUITE_P(Environments, UPDTUmountTest, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param ? "Installer" : "Running"; });

TEST(UPDTMountRootTest, AlreadyMountedDeviceIsNotMountedAgain)
{
    RunLogged(
        [](SyslogCapture &capture) {
            if (mkdir(kTmpRoot, 0755) != 0 || mount("/dev/sysdisk", kTmpRoot, "tmpfs", 0, nullptr) != 0) {
                return Errno("mount /tmpRoot");
            }
            size_t cBefore = MountTable().size();
            std::string failures = Expect(UPDTMountRoot("/dev/sysdisk") == 0, "result");
            failures += Expect(MountTable().size() == cBefore, "mounted again");
            return failures + capture.Expect(LOG_USER | LOG_ERR,
                                             "updater:%d already mounted. dev=/dev/sysdisk, path=/tmpRoot");
        },
        true);
}

TEST(UPDTMountRootTest, OtherDeviceIsMountedOnTopAndItsFailureReturned)
{
    RunLogged(
        [](SyslogCapture &capture) {
            if (mkdir(kTmpRoot, 0755) != 0 || mount("/dev/other", kTmpRoot, "tmpfs", 0, nullptr) != 0) {
                return Errno("mount /tmpRoot");
            }
            // No such device: mount(8) tries and fails with its own status.
            int result = UPDTMountRoot("/dev/nosuchdisk");
            std::string failures = Expect(result != 0 && result != -1, "result " + std::to_string(result));
            return failures + capture.Expect(LOG_USER | LOG_ERR, "updater:%d mount root partition failed. "
                                                      "devPath=/dev/nosuchdisk, path=/tmpRoot");
        },
        true);
}

TEST(UPDTMountRootTest, DirectoryThatCannotBeMadeIsReported)
{
    RunLogged(
        [](SyslogCapture &capture) {
            // A file where the mount point belongs.
            if (std::string why = WriteText(kTmpRoot, "x"); !why.empty()) {
                return why;
            }
            int result = UPDTMountRoot("/dev/sysdisk");
            std::string failures = Expect(result > 0, "result " + std::to_string(result));
            return failures + capture.Expect(LOG_USER | LOG_ERR, "updater:%d fail to make directory :/tmpRoot");
        },
        true);
}

const char *const kPlaced[] = {"VelaUpgrade.tar", "VelaUpgrade.tar.gz", "VelaUpgradeIndexdb.txz",
                               "VelaUpgradeVelahdpackImg.txz"};

TEST(UPDTRemoveUpgradeFilesTest, RemovesExactlyThePlacedFiles)
{
    TempDir volume;
    for (const char *szName : kPlaced) {
        ASSERT_EQ("", WriteText(volume.path() + "/" + szName, "x"));
    }
    ASSERT_EQ(0, mkdir((volume.path() + "/VelaUpgradePackages").c_str(), 0755));
    ASSERT_EQ("", WriteText(volume.path() + "/VelaUpgradePackages/pkg.spk", "x"));
    ASSERT_EQ("", WriteText(volume.path() + "/checksum.vela", "sum"));
    ASSERT_EQ("", WriteText(volume.path() + "/VelaUpgrade.tar.gz.keep", "other"));
    ASSERT_LT(volume.path().size(), sizeof(gszVolume));
    snprintf(gszVolume, sizeof(gszVolume), "%s", volume.path().c_str());

    RunLogged([](SyslogCapture &capture) {
        UPDTRemoveUpgradeFiles();
        return Expect(capture.Lines().empty(), "logged something");
    });

    for (const char *szName : kPlaced) {
        EXPECT_NE(0, access((volume.path() + "/" + szName).c_str(), F_OK)) << szName;
    }
    EXPECT_NE(0, access((volume.path() + "/VelaUpgradePackages").c_str(), F_OK));
    EXPECT_EQ(0, access((volume.path() + "/checksum.vela").c_str(), F_OK));
    EXPECT_EQ(0, access((volume.path() + "/VelaUpgrade.tar.gz.keep").c_str(), F_OK));
    snprintf(gszVolume, sizeof(gszVolume), "%s", kDefaultVolume);
}

TEST(UPDTRemoveUpgradeFilesTest, NothingPlacedNothingLogged)
{
    TempDir volume;
    snprintf(gszVolume, sizeof(gszVolume), "%s", volume.path().c_str());
    RunLogged([](SyslogCapture &capture) {
        UPDTRemoveUpgradeFiles();
        return Expect(capture.Lines().empty(), "logged something");
    });
    snprintf(gszVolume, sizeof(gszVolume), "%s", kDefaultVolume);
}

TEST(UPDTRemoveUpgradeFilesTest, FailureIsLoggedAndTheNextItemTried)
{
    TempDir volume;
    std::string dir = volume.path();
    snprintf(gszVolume, sizeof(gszVolume), "%s", dir.c_str());
    RunLogged([&](SyslogCapture &capture) {
        // A directory named like an archive cannot be unlinked.
        if (mkdir((dir + "/VelaUpgrade.tar").c_str(), 0755) != 0) {
            return Errno("mkdir");
        }
        if (std::string why = WriteText(dir + "/VelaUpgradeIndexdb.txz", "x"); !why.empty()) {
            return why;
        }
        UPDTRemoveUpgradeFiles();
        std::string failures =
            capture.Expect(LOG_USER | LOG_ERR, "updater:%d unlink " + dir + "/VelaUpgrade.tar fail [Is a directory]");
        return failures + Expect(access((dir + "/VelaUpgradeIndexdb.txz").c_str(), F_OK) != 0, "next item kept");
    });
    snprintf(gszVolume, sizeof(gszVolume), "%s", kDefaultVolume);
}

}  // namespace
}  // namespace vela::test
