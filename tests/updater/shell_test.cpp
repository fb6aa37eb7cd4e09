/*
 * Runs the updater's shell, mount and cleanup helpers inside a sandboxed child with private mounts
 * and a recorded syslog, checking return values and exact log lines together. Each body returns a
 * string of failures, empty when all checks held. Tests that set gfInstallerEnv, gszVolume or
 * gszPatchDir put them back to their defaults afterwards so later tests start alike. The give-back
 * cases lay out a package, move an item out to the volume with UPDTRecordMove and UPDTRecordPlaced
 * as the post-action does, disturb the scene in one way, then check whether UPDTRemoveUpgradeFiles
 * returns the item to the package, removes it or keeps it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "updater/common/package_moves.h"
#include "updater/common/shell.h"
#include "updater/common/run_state.h"

namespace vela::test {
namespace {

// Empty when the check holds, else the message on its own line, so results join into one failure
// string.
std::string Expect(bool fOk, const std::string &what)
{
    return fOk ? "" : what + "\n";
}

std::string MountTable()
{
    return ReadFile("/proc/mounts");
}

// A mount point stands between spaces in its /proc/mounts line; the spaces keep a path from
// matching a longer mount point by prefix, as "/a" would "/a/inner".
bool IsMountPoint(const std::string &path)
{
    return MountTable().find(" " + path + " ") != std::string::npos;
}

// Runs body in a child with private mounts and a recorded syslog.
void RunLogged(const std::function<std::string(SyslogCapture &)> &body, bool fMiniRoot = false)
{
    RunInSandbox(
        [&]() -> std::string {
            // The capture writes into its own temporary directory, which goes away with the child.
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
        // Success and a null command log nothing; only "exit 3" logs, with its code, so exactly
        // one line is expected.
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
        // The shell kills itself with signal 9; the log shows 137, which is 128 + 9, the status a
        // shell reports for that signal.
        std::string failures = Expect(UPDTExecute("kill -9 $$") == -1, "killed");
        return failures + capture.Expect(LOG_USER | LOG_ERR,
                              "updater:%d UPDTExecute(%d): failed to execute cmd=[kill -9 $$], ret = 137");
    });
}

class UPDTUmountTest : public ::testing::TestWithParam<int> {};

TEST_P(UPDTUmountTest, UnmountsInEitherEnvironment)
{
    // 0 runs the normal system, 1 the installer; reset below so later tests see 0.
    gfInstallerEnv = GetParam();
    RunLogged([](SyslogCapture &capture) {
        TempDir point;
        std::string inner = point.path() + "/inner";
        // Two tmpfs mounts, one nested in the other, so the test can tell whether unmounting the
        // outer one also clears the inner one.
        if (mount("outer", point.path().c_str(), "tmpfs", 0, nullptr) != 0 || mkdir(inner.c_str(), 0755) != 0 ||
            mount("inner", inner.c_str(), "tmpfs", 0, nullptr) != 0) {
            return Errno("mount");
        }
        std::string failures;
        if (gfInstallerEnv) {
            // Forced: the nested mount is unmounted on its own first.
            failures += Expect(UPDTUmount(inner.c_str()) == 0, "inner");
        }
        // In the running environment this single call must clear both mounts, as the check after
        // it requires.
        failures += Expect(UPDTUmount(point.path().c_str()) == 0, "outer");
        failures += Expect(!IsMountPoint(point.path()) && !IsMountPoint(inner), MountTable());
        // A second call must fail, proving the mount is gone and that UPDTUmount does not just
        // return 0.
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
        // A missing path fails too, but without a log line, so the link's line stays the only one.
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
            // The same device name is mounted at kTmpRoot in advance; the true passed to RunLogged
            // gives a private mini root, so kTmpRoot is the child's own.
            if (mkdir(kTmpRoot, 0755) != 0 || mount("/dev/sysdisk", kTmpRoot, "tmpfs", 0, nullptr) != 0) {
                return Errno("mount /tmpRoot");
            }
            // Any new mount adds a line to /proc/mounts, so an unchanged length shows none was
            // made.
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
            // Neither 0 nor -1: mount(8)'s own failure status is passed through.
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
            // A plain file at kTmpRoot blocks mkdir; a positive result is expected, not -1.
            std::string failures = Expect(result > 0, "result " + std::to_string(result));
            return failures + capture.Expect(LOG_USER | LOG_ERR, "updater:%d fail to make directory :/tmpRoot");
        },
        true);
}

// The four names UPDTRemoveUpgradeFiles removes from the volume, next to the VelaUpgradePackages
// directory.
const char *const kPlaced[] = {"VelaUpgrade.tar", "VelaUpgrade.tar.gz", "VelaUpgradeIndexdb.txz",
                               "VelaUpgradeVelahdpackImg.txz"};

// Removal goes by exact name: checksum.vela and a name with a suffix added to an archive's stay.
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
    // gszVolume is a fixed buffer; a longer path would be cut by snprintf and point elsewhere.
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
    // Restores the default volume for later tests.
    snprintf(gszVolume, sizeof(gszVolume), "%s", kDefaultVolume);
}

// Missing files are not errors: nothing placed means nothing logged.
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
        // The failure does not stop the run: the item after it is still removed.
        return failures + Expect(access((dir + "/VelaUpgradeIndexdb.txz").c_str(), F_OK) != 0, "next item kept");
    });
    snprintf(gszVolume, sizeof(gszVolume), "%s", kDefaultVolume);
}

// What becomes of an item that the post-action moved from the package to
// the volume when a run takes away what was placed.
enum class Outcome {
    Back,     // in the package again, gone from the volume
    Removed,  // gone from the volume, the package as it was
    Kept,     // still on the volume, not in the package
};

// What happens between the move out and the run that takes things away, each a reason the record
// may or may not still vouch for the item.
enum class After {
    Nothing,
    CopyRecordedBeforeItsName,         // copied as a move across file systems copies: recorded, then named
    NotRecorded,                       // moved by another package, or by hand
    AnotherVolumeHoldsTheName,         // moved to another volume; this one holds another's of the same size
    AnotherItemPlacedSince,            // another package placed its own under the name
    VersionChanged,                    // another package unpacked into the directory
    // A file of the package's own is put back at the name the item came from.
    PackageHoldsTheNameAgain,
    // The package is remounted read-only, so the item cannot be moved back.
    PackageReadOnly,
    LinkPlanted,                       // at the name on the volume, to a file elsewhere
    RecordUnderAnotherOwner,           // as a FAT disk or a share with a fixed owner shows it
    RecordBehindALink,                 // one that vouches for the item, where "m@ved" links to
};

struct GIVE_BACK_CASE {
    const char *szName;
    bool fDirectory;  // "packages", else "indexdb.txz"
    // The volume becomes its own tmpfs, so the move out copies and the item gets a new inode.
    bool fOtherFileSystem;
    After after;
    Outcome outcome;
    bool fEarlierRecord = false;  // the record as the updater's earlier version wrote it, naming no file system
};

// Lets gtest name a failing case by szName instead of dumping the struct's bytes.
void PrintTo(const GIVE_BACK_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class GiveBackTest : public ::testing::TestWithParam<GIVE_BACK_CASE> {};

// Where an item moved to another volume than the run's lies.
std::string FirstVolume(const std::string &package)
{
    return package + "/../first-volume";
}

// The item in the package as the post-action finds it, and the move as it
// makes it: recorded, moved, its place recorded; across file systems as
// the post-action copies, the copy recorded before it takes its name.
std::string MoveOut(const GIVE_BACK_CASE &c, const std::string &package, const std::string &source,
                    std::string target)
{
    // "packages" or "indexdb.txz", the name under which the move is recorded.
    const std::string name = std::filesystem::path(source).filename();
    if (std::string why = c.fDirectory ? (mkdir(source.c_str(), 0755) == 0 ? WriteText(source + "/pkg.spk", "pkg")
                                                                              : Errno("mkdir"))
                                       : WriteText(source, "index db");
        !why.empty()) {
        return why;
    }
    // The move is recorded before the item leaves; NotRecorded skips both records, as a move by
    // hand would.
    if (c.after != After::NotRecorded && !UPDTRecordMove(name.c_str(), source.c_str())) {
        return "not recorded";
    }
    if (c.after == After::AnotherVolumeHoldsTheName) {
        target = FirstVolume(package) + "/" + std::filesystem::path(target).filename().string();
        if (mkdir(FirstVolume(package).c_str(), 0755) != 0) {
            return Errno("mkdir");
        }
    }
    // Copied under a ".new" name and recorded under that name before the rename gives it the
    // target name; the source is removed only after that.
    if (c.after == After::CopyRecordedBeforeItsName) {
        const std::string copy = target + ".new";
        return RunProgram({"/bin/cp", "-a", "--", source, copy}) == 0 && UPDTRecordPlaced(name.c_str(), copy.c_str()) &&
                       rename(copy.c_str(), target.c_str()) == 0 && RunProgram({"/bin/rm", "-rf", "--", source}) == 0
                   ? ""
                   : "copy failed";
    }
    // mv renames on one file system, keeping the inode the Back check compares, and copies across
    // file systems.
    if (RunProgram({"/bin/mv", "-f", "--", source, target}) != 0) {
        return "mv failed";
    }
    if (c.after != After::NotRecorded) {
        // Its return is not checked here; a failed record shows as a wrong outcome.
        UPDTRecordPlaced(name.c_str(), target.c_str());
    }
    return "";
}

// The record as the updater's earlier version wrote it: no file system
// before an inode.
std::string AsEarlierRecord(const std::string &package, const std::string &source)
{
    // A record lives in the package's "m@ved" directory under the item's name.
    const std::string path = package + "/m@ved/" + std::filesystem::path(source).filename().string();
    // Drops the token after "file " or "tree " that begins with f or d and runs on in hex digits,
    // leaving the format with no file system field.
    const std::string text = std::regex_replace(ReadFile(path), std::regex("\n(file|tree) [fd][0-9a-f]+ "), "\n$1 ");
    // Unchanged text means there was no such field to drop; the case fails rather than testing the
    // current format by mistake.
    if (text == ReadFile(path)) {
        return "the record names no file system: " + text;
    }
    return WriteText(path, text);
}

std::string Disturb(After after, const std::string &package, const std::string &source, const std::string &target)
{
    switch (after) {
    case After::AnotherItemPlacedSince:
        // Made before the old one goes, so that it cannot take its inode.
        if (std::string why = WriteText(target + ".other", "another package's"); !why.empty()) {
            return why;
        }
        // The new file is in place before the old target is removed, and a rename gives it the
        // name.
        return RunProgram({"/bin/rm", "-rf", "--", target}) == 0 &&
                       rename((target + ".other").c_str(), target.c_str()) == 0
                   ? ""
                   : Errno("replace");
    case After::VersionChanged:
        return WriteText(package + "/VERSION", "buildnumber=\"2\"\n");
    case After::PackageHoldsTheNameAgain:
        return WriteText(source, "the package's own");
    case After::PackageReadOnly:
        // A bind mount of the package onto itself, then a read-only remount, makes the directory
        // refuse the move back whatever its modes say.
        return mount(package.c_str(), package.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                       mount(nullptr, package.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0
                   ? ""
                   : Errno("read-only package");
    case After::RecordUnderAnotherOwner:
        // The record is given to another owner; the case still expects the item back.
        return chown((package + "/m@ved/" + std::filesystem::path(source).filename().string()).c_str(), 1024, 1024) ==
                       0
                   ? ""
                   : Errno("chown");
    case After::RecordBehindALink:
        // A second move is recorded for the name with the volume's target as its source, then
        // "m@ved" is moved aside and replaced by a link to it; such a record must not count, so
        // the item is only removed.
        if (!UPDTRecordMove(std::filesystem::path(source).filename().c_str(), target.c_str())) {
            return "not recorded";
        }
        return rename((package + "/m@ved").c_str(), (package + "/../records").c_str()) == 0 &&
                       symlink("../records", (package + "/m@ved").c_str()) == 0
                   ? ""
                   : Errno("link");
    case After::AnotherVolumeHoldsTheName:
        // Of the same size, as an item of the same kind made from the same
        // content would be.
        if (std::filesystem::path(source).filename() == "packages") {
            return mkdir(target.c_str(), 0755) == 0 ? WriteText(target + "/pkg.spk", "oth") : Errno("mkdir");
        }
        return WriteText(target, "other db");
    case After::LinkPlanted:
        // The name on the volume becomes a link to a file outside it; the case checks that
        // removing the name leaves that file untouched.
        if (std::string why = WriteText(package + "/../elsewhere", "elsewhere"); !why.empty()) {
            return why;
        }
        return RunProgram({"/bin/rm", "-rf", "--", target}) == 0 &&
                       symlink((package + "/../elsewhere").c_str(), target.c_str()) == 0
                   ? ""
                   : Errno("link");
    // Nothing, NotRecorded and CopyRecordedBeforeItsName need no change after the move.
    default:
        return "";
    }
}

TEST_P(GiveBackTest, WhatThisPackageMovedOutGoesBackAndNothingElse)
{
    const GIVE_BACK_CASE &c = GetParam();
    TempDir volume;
    TempDir work;
    ASSERT_LT(volume.path().size(), sizeof(gszVolume));
    const std::string package = work.path() + "/package";
    ASSERT_EQ(0, mkdir(package.c_str(), 0755));
    ASSERT_EQ("", WriteText(package + "/VERSION", "buildnumber=\"1\"\n"));
    snprintf(gszVolume, sizeof(gszVolume), "%s", volume.path().c_str());
    // The package directory is named in gszPatchDir; it is cleared at the end of the test.
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", package.c_str());
    const std::string source = package + (c.fDirectory ? "/packages" : "/indexdb.txz");
    const std::string target = volume.path() + (c.fDirectory ? "/VelaUpgradePackages" : "/VelaUpgradeIndexdb.txz");
    const std::string content = c.fDirectory ? "pkg" : "index db";
    // For a directory, its content is the pkg.spk inside it.
    const auto read = [&c](const std::string &path) {
        return TryReadFile(c.fDirectory ? path + "/pkg.spk" : path);
    };

    RunLogged([&](SyslogCapture &capture) {
        // Mounted inside the sandbox, so the tmpfs goes away with the child.
        if (c.fOtherFileSystem) {
            if (std::string why = MountTmpfs(volume.path()); !why.empty()) {
                return why;
            }
        }
        if (std::string why = MoveOut(c, package, source, target); !why.empty()) {
            return why;
        }
        if (c.fEarlierRecord) {
            if (std::string why = AsEarlierRecord(package, source); !why.empty()) {
                return why;
            }
        }
        if (std::string why = Disturb(c.after, package, source, target); !why.empty()) {
            return why;
        }
        // Taken after the disturbance; in the Back case the source must then carry this inode,
        // proving a rename back and not a copy on one file system.
        struct stat before = {};
        (void)lstat(target.c_str(), &before);

        UPDTRemoveUpgradeFiles();

        struct stat st = {};
        std::string failures;
        switch (c.outcome) {
        case Outcome::Back:
            failures += Expect(read(source) == content, "not back in the package");
            failures += Expect(lstat(target.c_str(), &st) != 0, "still on the volume");
            // Across file systems the item is copied back, so only its content is compared.
            failures += Expect(c.fOtherFileSystem || (lstat(source.c_str(), &st) == 0 && st.st_ino == before.st_ino),
                               "not moved back whole");
            failures += capture.Expect(LOG_USER | LOG_ERR, "updater:%d give " + target + " back to the package as " + source);
            break;
        case Outcome::Removed:
            failures += Expect(lstat(target.c_str(), &st) != 0, "still on the volume");
            // Only for PackageHoldsTheNameAgain is anything left at the source, and it must be the
            // package's own file.
            failures += Expect(c.after == After::PackageHoldsTheNameAgain ? read(source) == "the package's own"
                                                                          : lstat(source.c_str(), &st) != 0,
                               "the package changed");
            // For a planted link, the file it pointed to must keep its text.
            failures += Expect(c.after != After::LinkPlanted || ReadFile(package + "/../elsewhere") == "elsewhere",
                               "the link was followed");
            break;
        case Outcome::Kept:
            failures += Expect(read(target) == content, "not kept on the volume");
            // The item stays on the volume and nothing appears in the package.
            failures += Expect(lstat(source.c_str(), &st) != 0, "in the package");
            failures += capture.Expect(LOG_USER | LOG_ERR, "updater:%d keep " + target +
                                                               ": it is what the package's " +
                                                               std::filesystem::path(source).filename().string() +
                                                               " was moved to");
            break;
        }
        return failures;
    });
    // Both globals go back to their defaults for later tests.
    snprintf(gszVolume, sizeof(gszVolume), "%s", kDefaultVolume);
    gszPatchDir[0] = '\0';
}

// Case names become test names; the last field is left false except in the cases that rewrite the
// record as the earlier version did.
INSTANTIATE_TEST_SUITE_P(
    Moved, GiveBackTest,
    ::testing::Values(
        GIVE_BACK_CASE{"FileOnOneFileSystem", false, false, After::Nothing, Outcome::Back},
        GIVE_BACK_CASE{"DirectoryOnOneFileSystem", true, false, After::Nothing, Outcome::Back},
        GIVE_BACK_CASE{"FileToAnotherFileSystem", false, true, After::Nothing, Outcome::Back},
        GIVE_BACK_CASE{"DirectoryToAnotherFileSystem", true, true, After::Nothing, Outcome::Back},
        GIVE_BACK_CASE{"CopyRecordedBeforeItTookItsName", true, true, After::CopyRecordedBeforeItsName,
                       Outcome::Back},
        // Moved by a rename to another volume; the run's volume holds
        // another package's item of the same kind and size at the name.
        GIVE_BACK_CASE{"AnotherVolumesItemOfTheSameSize", true, true, After::AnotherVolumeHoldsTheName,
                       Outcome::Removed},
        GIVE_BACK_CASE{"AnotherVolumesFileOfTheSameSize", false, true, After::AnotherVolumeHoldsTheName,
                       Outcome::Removed},
        GIVE_BACK_CASE{"EarlierVersionsRecordOnThePackagesFileSystem", true, false, After::Nothing, Outcome::Back,
                       true},
        GIVE_BACK_CASE{"EarlierVersionsRecordOnAnotherVolume", true, true, After::AnotherVolumeHoldsTheName,
                       Outcome::Removed, true},
        GIVE_BACK_CASE{"NoRunOfThePackageMovedIt", false, false, After::NotRecorded, Outcome::Removed},
        GIVE_BACK_CASE{"AnotherItemPlacedUnderTheNameSince", false, true, After::AnotherItemPlacedSince,
                       Outcome::Removed},
        GIVE_BACK_CASE{"AnotherPackageUnpackedIntoTheDirectory", true, false, After::VersionChanged,
                       Outcome::Removed},
        GIVE_BACK_CASE{"PackageHoldsTheNameAgain", false, false, After::PackageHoldsTheNameAgain, Outcome::Removed},
        GIVE_BACK_CASE{"LinkPlantedAtTheName", false, false, After::LinkPlanted, Outcome::Removed},
        GIVE_BACK_CASE{"RecordShownUnderAnotherOwner", false, true, After::RecordUnderAnotherOwner, Outcome::Back},
        GIVE_BACK_CASE{"RecordBehindALinkVouchesForNothing", false, true, After::RecordBehindALink,
                       Outcome::Removed},
        GIVE_BACK_CASE{"PackageCannotTakeItBack", false, false, After::PackageReadOnly, Outcome::Kept},
        GIVE_BACK_CASE{"PackageCannotTakeItBackFromAnotherFileSystem", true, true, After::PackageReadOnly,
                       Outcome::Kept}),
    [](const auto &info) { return std::string(info.param.szName); });

}  // namespace
}  // namespace vela::test
