// Hostile, broken and odd packages and surroundings, run through the real
// updater on the emulated appliance: each is refused with the code of the
// step that needed the file, nothing outside the package is read, flashed
// or moved, nothing waits forever, and the flash ends with the old images
// or exactly the package's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "appliance/block_devices.h"
#include "appliance/checksum_list.h"
#include "appliance/planting_loop.h"
#include "appliance/volumes.h"
#include "support/files.h"
#include "boot/vela_boot.h"
#include "e2e/sweep_support.h"
#include "system/vela_system.h"
#include "updater/flash/flash_fixture.h"

namespace vela::test {
namespace {

using appliance::FaultKind;
using appliance::RunOptions;
using appliance::SetupContext;

constexpr uint32_t kBlock = 0x4000;
constexpr int kZImage = 1;
constexpr int kRamdisk = 2;
constexpr int kRowTimeoutMs = 20000;

const std::string kNewKernel = Image(5 * kBlock + 123, 7);
const std::string kNewRamdisk = Image(3 * kBlock + 45, 8);

std::string PackagePath(const std::string &name)
{
    return std::string(kPackageDir) + "/" + name;
}

// A FIFO at sandboxPath: whoever opens it for reading waits for a writer
// that never comes.
void AddFifo(appliance::Sandbox &sandbox, const std::string &sandboxPath)
{
    sandbox.AddSetupHook([sandboxPath](SetupContext &context) { context.MakeNode(sandboxPath, S_IFIFO | 0644, 0); });
}

// Files placed on the volume after it is mounted.
void AddVolumeFile(appliance::Sandbox &sandbox, const std::string &sandboxPath, const std::string &content)
{
    sandbox.AddSetupHook([sandboxPath, content](SetupContext &context) {
        const std::filesystem::path path = context.HostPath(sandboxPath);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    });
}

void AddVolumeLink(appliance::Sandbox &sandbox, const std::string &target, const std::string &sandboxPath)
{
    sandbox.AddSetupHook([target, sandboxPath](SetupContext &context) {
        if (symlink(target.c_str(), context.HostPath(sandboxPath).c_str()) != 0) {
            throw std::runtime_error("symlink " + sandboxPath);
        }
    });
}

// The output of a shell pipeline of the test machine.
std::string Output(const char *szCommand)
{
    std::string out;
    FILE *pipe = popen(szCommand, "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

const std::string &Compressed()
{
    static const std::string xz = Output("head -c 300000 /dev/urandom | xz -c");
    return xz;
}

// The package's VERSION without its extracted sizes: the post-action can
// tell no room to extract, so it moves the archive.
std::string VersionThatMovesTheArchive()
{
    return std::regex_replace(kPackageVersion, std::regex("extractsize=\"[0-9]+\""), "extractsize=\"0\"");
}

// The system archive cut short after the package's list was made (to a
// third, so that the sample drawn for the list always lies beyond its end).
std::string ArchiveCutShort()
{
    return Compressed().substr(0, Compressed().size() / 3);
}

// One byte of the data changed, the size kept.
std::string WithAByteChanged(std::string data)
{
    data[data.size() / 2] ^= 0x04;
    return data;
}

// The archive as the package's list vouches for it, and as it lies in the
// package.
void AddChangedArchive(appliance::Sandbox &s, const std::string &archive)
{
    s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"hda1.tgz", Compressed()}}));
    s.AddFile(PackagePath("hda1.tgz"), archive);
}

// Nothing was placed on the volume, and the package keeps its archive.
void ExpectNothingPlaced(appliance::Sandbox &s, const std::string &archive)
{
    for (const char *szPlaced : {"VelaUpgrade.tar", "VelaUpgrade.tar.gz", "VelaUpgradeIndexdb.txz", "checksum.vela"}) {
        EXPECT_FALSE(s.ReadFile(std::string("/volume1/") + szPlaced).has_value()) << szPlaced;
    }
    EXPECT_TRUE(s.ReadFile(PackagePath("hda1.tgz")) == archive) << "the package lost its archive";
}

// The run wrote nothing on the volume.
void ExpectVolumeUntouched(appliance::Sandbox &s)
{
    std::error_code ec;
    const std::filesystem::directory_iterator volume(s.HostPath("/volume1"), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const auto &entry : volume) {
        ADD_FAILURE() << entry.path().filename() << " on the volume";
    }
}

enum class FlashAfter {
    Untouched,  // no operation changed the flash
    SameBytes,  // maybe rewritten by the rollback, but every byte as before
    Updated,    // zImage holds the package's kernel, everything else as before
};

struct HOSTILE_CASE {
    const char *szName;
    // Lays out what is odd; runs after the volume is attached.
    std::function<void(appliance::Sandbox &)> layOut;
    bool fKernel = true;   // the package carries the regular zImage
    bool fVersion = true;  // and the regular VERSION
    std::vector<std::string> args = {};
    int exitStatus = 0;
    std::string lastRecord = "R:0";
    FlashAfter flash = FlashAfter::Updated;
    std::string logged = {};  // a line that must be logged ("#": digits)
    // The file of the package that the user is told is damaged, in the
    // message and in one line of the update log; none: no such message.
    const char *szDamaged = nullptr;
    // The same for a file that could not be checked on the appliance.
    const char *szNotChecked = nullptr;
    std::function<void(appliance::Sandbox &)> check = {};
    // The package's ramdisk, which its partition must hold afterwards.
    std::string ramdisk = {};
};

std::string DamagedSentence(const std::string &file)
{
    return "The update was not started: the file " + file +
           " of the update package is damaged. Download the update package again and try again.";
}

std::string NotCheckedSentence(const std::string &file)
{
    return "The update was not started: the file " + file +
           " of the update package could not be checked. Try the update again; if this message returns, contact "
           "technical support.";
}

// Where the appliance's own checksum program stays for a script that
// stands in for it.
constexpr const char kSetAsideCksum[] = "/usr/lib/cksum-set-aside";

// "/usr/bin/cksum" of the appliance replaced by script, or gone (empty).
void ReplaceCksum(appliance::Sandbox &sandbox, const std::string &script)
{
    sandbox.AddSetupHook([script](SetupContext &context) {
        const std::string path = context.HostPath("/usr/bin/cksum");
        std::error_code error;
        std::filesystem::copy_file(path, context.HostPath(kSetAsideCksum), error);
        // The stand-in is bound there; the host's own lies below it.
        if (error || umount2(path.c_str(), MNT_DETACH) != 0 || unlink(path.c_str()) != 0) {
            throw std::runtime_error("cannot take the cksum stand-in away");
        }
        if (!script.empty()) {
            std::ofstream(path, std::ios::binary) << script;
            if (chmod(path.c_str(), 0755) != 0) {
                throw std::runtime_error("cannot make the cksum script");
            }
        }
    });
}

// A script for "/usr/bin/cksum" that passes the program's output through
// a shell filter.
std::string FilteredCksum(const std::string &filter)
{
    return std::string("#!/bin/sh\n") + kSetAsideCksum + " \"$@\" | " + filter + "\n";
}

// The volume's list names the placed archive with the CRC and size of its
// bytes, and nothing but its five fields.
void ExpectVolumeLineOf(appliance::Sandbox &s, const std::string &placed)
{
    const std::optional<std::string> content = s.ReadFile("/volume1/" + placed);
    const std::optional<std::string> list = s.ReadFile("/volume1/checksum.vela");
    ASSERT_TRUE(content && list) << placed;
    CHECKSUM_LINE line{};
    ASSERT_EQ(VELAChecksumLineParse(list->c_str(), &line), 0) << *list;
    const std::string expected = appliance::BuildChecksumList({{placed, *content}});
    CHECKSUM_LINE fields{};
    ASSERT_EQ(VELAChecksumLineParse(expected.c_str(), &fields), 0);
    EXPECT_STREQ(line.szName, placed.c_str()) << *list;
    EXPECT_STREQ(line.szCrc, fields.szCrc) << *list;
    EXPECT_STREQ(line.szSize, fields.szSize) << *list;
    EXPECT_EQ(std::count(list->begin(), list->end(), ' '), 4) << *list;
    EXPECT_EQ(std::count(list->begin(), list->end(), '\n'), 1) << *list;
}

size_t CountOf(const std::string &text, const std::string &part)
{
    size_t cFound = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++cFound;
    }
    return cFound;
}

void PrintTo(const HOSTILE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

std::vector<HOSTILE_CASE> Cases()
{
    std::vector<HOSTILE_CASE> cases;
    auto add = [&](HOSTILE_CASE c) { cases.push_back(std::move(c)); };
    // Every image is refused as what it is before the first change.
    const std::string kLinkRefused = "updater:# refuse [zImage] of the package: a symbolic link, not a regular file";

    add({.szName = "ZImageIsAFifo",
         .layOut = [](appliance::Sandbox &s) { AddFifo(s, PackagePath("zImage")); },
         .fKernel = false,
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# refuse [zImage] of the package: a FIFO, not a regular file"});
    add({.szName = "ZImageLinksToAnAbsoluteFile",
         .layOut = [](appliance::Sandbox &s) { s.AddSymlink("/etc/passwd", PackagePath("zImage")); },
         .fKernel = false,
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# refuse [zImage] of the package: a symbolic link, not a regular file"});
    add({.szName = "ZImageLinksOutOfThePackage",
         .layOut = [](appliance::Sandbox &s) { s.AddSymlink("../etc/hostname", PackagePath("zImage")); },
         .fKernel = false,
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = kLinkRefused});
    // A dangling link is no absent image: the new ramdisk must not go in
    // beside the old kernel.
    add({.szName = "ZImageIsADanglingLink",
         .layOut = [](appliance::Sandbox &s) { s.AddSymlink("/nowhere/zImage", PackagePath("zImage")); },
         .fKernel = false,
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = kLinkRefused});
    add({.szName = "BootLoaderIsAFifo",
         .layOut = [](appliance::Sandbox &s) { AddFifo(s, PackagePath("RedBoot.msys")); },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# refuse [RedBoot.msys] of the package: a FIFO, not a regular file"});
    add({.szName = "BootLoaderScriptIsAFifo",
         .layOut = [](appliance::Sandbox &s) { AddFifo(s, PackagePath("uboot_do_upd.sh")); },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# fail to check if the uboot update is needed"});
    // The script may rewrite the boot loader: it runs only as the list
    // vouches for it.
    const std::string kScript = "#!/bin/sh\ntouch /tmp/script-ran\n";
    const auto scriptRan = [](bool fRan) {
        return [fRan](appliance::Sandbox &s) { EXPECT_EQ(s.ReadFile("/tmp/script-ran").has_value(), fRan); };
    };
    add({.szName = "BootLoaderScriptMatchesItsChecksumLine",
         .layOut =
             [kScript](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("uboot_do_upd.sh"), kScript);
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"uboot_do_upd.sh", kScript}}));
             },
         .check = scriptRan(true)});
    add({.szName = "BootLoaderScriptChangedAfterItsLineWasMade",
         .layOut =
             [kScript](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("uboot_do_upd.sh"), WithAByteChanged(kScript));
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"uboot_do_upd.sh", kScript}}));
             },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# fail to check if the uboot update is needed",
         .szDamaged = "uboot_do_upd.sh",
         .check = scriptRan(false)});
    add({.szName = "VersionIsAFifo",
         .layOut = [](appliance::Sandbox &s) { AddFifo(s, PackagePath("VERSION")); },
         .fVersion = false,
         .exitStatus = 7,
         .lastRecord = "A:-7",
         .flash = FlashAfter::Untouched});
    add({.szName = "VersionLinksToAnotherPackage",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile("/other/VERSION", kPackageVersion);
                 s.AddSymlink("/other/VERSION", PackagePath("VERSION"));
             },
         .fVersion = false,
         .exitStatus = 7,
         .lastRecord = "A:-7",
         .flash = FlashAfter::Untouched});
    // The writer checks every image before its first change: the rows
    // cannot be set up, and nothing of the flash is rewritten.
    add({.szName = "ImageDoesNotMatchItsChecksumLine",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"zImage", Image(1000, 9)}}));
             },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:#(UPDTCheckPackageImages) image [zImage] does not match its line in "
                   "[/upd@te/checksum.vela]: 0x#",
         .szDamaged = "zImage"});
    add({.szName = "KernelChangedAfterItsLineWasMade",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("zImage"), WithAByteChanged(kNewKernel));
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"zImage", kNewKernel}}));
             },
         .fKernel = false,
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:#(UPDTCheckPackageImages) image [zImage] does not match its line in "
                   "[/upd@te/checksum.vela]: 0x3800",
         .szDamaged = "zImage"});
    add({.szName = "ImageMatchesItsChecksumLine",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"zImage", kNewKernel}}));
             }});
    add({.szName = "ImageWithoutAChecksumLine",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("other"), "other");
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"other", "other"}}));
             }});
    add({.szName = "ChecksumListIsAFifo",
         .layOut = [](appliance::Sandbox &s) { AddFifo(s, PackagePath("checksum.vela")); },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# refuse [/upd@te/checksum.vela] of the package: a FIFO, not a regular file",
         .szDamaged = "checksum.vela"});
    add({.szName = "ImageLargerThanTheFlash",
         .layOut = [](appliance::Sandbox &s) { s.AddFile(PackagePath("zImage"), Image(30 * kBlock, 3)); },
         .fKernel = false,
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched});
    // A sparse image reads as zeros where it has holes; those are written.
    add({.szName = "SparseImage",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddSetupHook([](SetupContext &context) {
                     const int fd = open(context.HostPath(PackagePath("zImage")).c_str(), O_WRONLY | O_CREAT, 0644);
                     if (fd < 0 || ftruncate(fd, off_t(kNewKernel.size())) != 0) {
                         throw std::runtime_error("sparse zImage");
                     }
                     close(fd);
                 });
             },
         .fKernel = false,
         .check = {}});
    add({.szName = "ArchiveIsNoXz",
         .layOut = [](appliance::Sandbox &s) { s.AddFile(PackagePath("hda1.tgz"), "not compressed at all\n"); },
         .args = {"-x"},
         .exitStatus = 26,
         .lastRecord = "C:-26",
         .flash = FlashAfter::SameBytes,
         .check = [](appliance::Sandbox &s) { EXPECT_FALSE(s.ReadFile("/volume1/VelaUpgrade.tar").has_value()); }});
    add({.szName = "ArchiveIsTruncated",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("hda1.tgz"), Compressed().substr(0, Compressed().size() / 2));
             },
         .args = {"-x"},
         .exitStatus = 26,
         .lastRecord = "C:-26",
         .flash = FlashAfter::SameBytes,
         .check = [](appliance::Sandbox &s) { EXPECT_FALSE(s.ReadFile("/volume1/VelaUpgrade.tar").has_value()); }});
    // An archive that is no regular file is refused as damaged before the
    // first change, whichever way it would be placed.
    add({.szName = "ArchiveIsAFifo",
         .layOut = [](appliance::Sandbox &s) { AddFifo(s, PackagePath("hda1.tgz")); },
         .args = {"-x"},
         .exitStatus = 26,
         .lastRecord = "A:-26",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# refuse [/upd@te/hda1.tgz] of the package: a FIFO, not a regular file",
         .szDamaged = "hda1.tgz",
         .check = ExpectVolumeUntouched});
    add({.szName = "ArchiveIsADirectory",
         .layOut = [](appliance::Sandbox &s) { s.AddFile(PackagePath("hda1.tgz/hda1.tgz"), Compressed()); },
         .exitStatus = 26,
         .lastRecord = "A:-26",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# refuse [/upd@te/hda1.tgz] of the package: a directory, not a regular file",
         .szDamaged = "hda1.tgz",
         .check =
             [](appliance::Sandbox &s) {
                 ExpectVolumeUntouched(s);
                 EXPECT_EQ(s.ReadFile(PackagePath("hda1.tgz/hda1.tgz")), Compressed());
             }});
    // An archive that no longer is what the package's list vouches for is
    // found before the first change, whichever way it would be placed.
    struct CHANGED_ARCHIVE {
        const char *szMoveName;
        const char *szExtractionName;
        std::function<std::string()> archive;
        const char *szError;
    };
    const CHANGED_ARCHIVE kChangedArchives[] = {
        {"ArchiveCutShortOnTheMovePath", "ArchiveCutShortOnTheExtractionPath", ArchiveCutShort, "0A00"},
        {"ArchiveWithAByteChangedOnTheMovePath", "ArchiveWithAByteChangedOnTheExtractionPath",
         [] { return WithAByteChanged(Compressed()); }, "3800"},
    };
    for (const CHANGED_ARCHIVE &changed : kChangedArchives) {
        for (const bool fMove : {true, false}) {
            add({.szName = fMove ? changed.szMoveName : changed.szExtractionName,
                 .layOut =
                     [fMove, archive = changed.archive](appliance::Sandbox &s) {
                         AddChangedArchive(s, archive());
                         if (fMove) {
                             s.AddFile(PackagePath("VERSION"), VersionThatMovesTheArchive());
                         }
                     },
                 .fVersion = !fMove,
                 .args = fMove ? std::vector<std::string>{} : std::vector<std::string>{"-x"},
                 .exitStatus = 26,
                 .lastRecord = "A:-26",
                 .flash = FlashAfter::Untouched,
                 .logged = std::string("updater:# archive [/upd@te/hda1.tgz] does not verify against "
                                       "[/upd@te/checksum.vela]: 0x") +
                           changed.szError,
                 .szDamaged = "hda1.tgz",
                 .check = [archive = changed.archive](appliance::Sandbox &s) { ExpectNothingPlaced(s, archive()); }});
        }
    }
    // The list broken above the archive's line (a "#" line that is no
    // trailer) or below it, while the archive matches its own line: the
    // list is what is damaged.
    struct BROKEN_LIST {
        const char *szName;
        const char *szAbove;
        const char *szBelow;
    };
    const BROKEN_LIST kBrokenLists[] = {
        {"CommentLineAboveTheLineOfTheArchive", "#\n", ""},
        {"MalformedLineBelowTheLineOfTheArchive", "", "1 2 indexdb.txz 3\n"},
        {"FailingTrailerBelowTheLineOfTheArchive", "", "# Velacksum 1 2 3\n"},
    };
    for (const BROKEN_LIST &broken : kBrokenLists) {
        add({.szName = broken.szName,
             .layOut =
                 [above = std::string(broken.szAbove), below = std::string(broken.szBelow)](appliance::Sandbox &s) {
                     s.AddFile(PackagePath("hda1.tgz"), Compressed());
                     s.AddFile(PackagePath("checksum.vela"),
                               above + appliance::BuildChecksumList({{"hda1.tgz", Compressed()}}) + below);
                 },
             .exitStatus = 26,
             .lastRecord = "A:-26",
             .flash = FlashAfter::Untouched,
             .logged = "updater:# archive [/upd@te/hda1.tgz] does not verify against [/upd@te/checksum.vela]: 0x3800",
             .szDamaged = "checksum.vela",
             .check = [](appliance::Sandbox &s) { ExpectNothingPlaced(s, Compressed()); }});
    }
    // A checksum program that fails, or is not there, tells nothing of the
    // package: the run is refused before its first change all the same, but
    // the user is not sent to download it again. The reason is in syslog.
    // So is a number written otherwise than the program writes it, which
    // would never match the list as text.
    struct NO_CHECK {
        const char *szName;
        std::string script;  // "": no program at all
        const char *szReason;
    };
    const NO_CHECK kNoChecks[] = {
        {"ChecksumProgramEndsWithStatus1", "#!/bin/sh\nexit 1\n", "/usr/bin/cksum ended with status 1"},
        {"ChecksumProgramMissing", "", "cannot start /usr/bin/cksum: No such file or directory"},
        {"ChecksumProgramWritesTheSizeWithALeadingZero", FilteredCksum("sed 's/ / 0/'"),
         "/usr/bin/cksum printed no checksum line of it"},
    };
    for (const NO_CHECK &noCheck : kNoChecks) {
        add({.szName = noCheck.szName,
             .layOut =
                 [script = noCheck.script](appliance::Sandbox &s) {
                     AddChangedArchive(s, Compressed());
                     ReplaceCksum(s, script);
                 },
             .exitStatus = 26,
             .lastRecord = "A:-26",
             .flash = FlashAfter::Untouched,
             .logged = std::string("updater:# [hda1.tgz] of the package could not be checked: ") + noCheck.szReason,
             .szNotChecked = "hda1.tgz",
             .check = [](appliance::Sandbox &s) { ExpectNothingPlaced(s, Compressed()); }});
    }
    // The same for an image of the flash, before the flash changes.
    add({.szName = "ChecksumProgramFailsOnAnImage",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"zImage", kNewKernel}}));
                 ReplaceCksum(s, "#!/bin/sh\nexit 1\n");
             },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:#(UPDTCheckPackageImages) image [zImage] could not be checked against "
                   "[/upd@te/checksum.vela]: 0x8100",
         .szNotChecked = "zImage"});
    // A first line that is no checksum line of the image (a warning) tells
    // nothing of it.
    add({.szName = "ChecksumProgramPrintsAWarningOnAnImage",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"zImage", kNewKernel}}));
                 ReplaceCksum(s, "#!/bin/sh\necho 'cksum: warning: clock skew detected'\nexit 0\n");
             },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# [zImage] of the package could not be checked: /usr/bin/cksum printed no checksum "
                   "line of it",
         .szNotChecked = "zImage"});
    // Only the CRC and the size are the checksum program's: the volume's
    // line names the placed archive whatever the program prints after them,
    // moved or extracted.
    for (const bool fMove : {true, false}) {
        add({.szName = fMove ? "ChecksumProgramPrintsNoNameOnTheMovePath"
                             : "ChecksumProgramPrintsNoNameOnTheExtractionPath",
             .layOut =
                 [fMove](appliance::Sandbox &s) {
                     AddChangedArchive(s, Compressed());
                     ReplaceCksum(s, FilteredCksum("cut -d ' ' -f 1,2"));
                     if (fMove) {
                         s.AddFile(PackagePath("VERSION"), VersionThatMovesTheArchive());
                     }
                 },
             .fVersion = !fMove,
             .check = [fMove](appliance::Sandbox &s) {
                 ExpectVolumeLineOf(s, fMove ? "VelaUpgrade.tar.gz" : "VelaUpgrade.tar");
             }});
    }
    // The ramdisk listed under the name the boot partition gives it: that
    // line vouches for the package's "rd.bin".
    add({.szName = "RamdiskListedUnderItsBootPartitionName",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("rd.bin"), kNewRamdisk);
                 s.AddFile(PackagePath("checksum.vela"),
                           appliance::BuildChecksumList({{"zImage", kNewKernel}, {"rd.gz", kNewRamdisk}}));
             },
         .ramdisk = kNewRamdisk});
    add({.szName = "DamagedRamdiskListedUnderItsBootPartitionName",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("rd.bin"), WithAByteChanged(kNewRamdisk));
                 s.AddFile(PackagePath("checksum.vela"),
                           appliance::BuildChecksumList({{"zImage", kNewKernel}, {"rd.gz", kNewRamdisk}}));
             },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:#(UPDTCheckPackageImages) image [rd.bin] does not match its line in "
                   "[/upd@te/checksum.vela]: 0x3800",
         .szDamaged = "rd.bin"});
    // A list that vouches for nothing is a broken list, refused by the first
    // check that reads it.
    add({.szName = "EmptyChecksumList",
         .layOut = [](appliance::Sandbox &s) { s.AddFile(PackagePath("checksum.vela"), ""); },
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# [checksum.vela] of the package: it holds no file line",
         .szDamaged = "checksum.vela"});
    add({.szName = "EmptyChecksumListWithAnArchive",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("hda1.tgz"), Compressed());
                 s.AddFile(PackagePath("checksum.vela"), "");
             },
         .exitStatus = 26,
         .lastRecord = "A:-26",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# [checksum.vela] of the package: it holds no file line",
         .szDamaged = "checksum.vela",
         .check = [](appliance::Sandbox &s) { ExpectNothingPlaced(s, Compressed()); }});
    add({.szName = "SideArchiveChangedAfterItsLineWasMade",
         .layOut =
             [](appliance::Sandbox &s) {
                 const std::string index = Image(5000, 11);
                 std::string changed = index;
                 changed[2500] ^= 0x10;
                 s.AddFile(PackagePath("hda1.tgz"), Compressed());
                 s.AddFile(PackagePath("indexdb.txz"), changed);
                 s.AddFile(PackagePath("checksum.vela"),
                           appliance::BuildChecksumList({{"hda1.tgz", Compressed()}, {"indexdb.txz", index}}));
             },
         .exitStatus = 26,
         .lastRecord = "A:-26",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# archive [/upd@te/indexdb.txz] does not verify against [/upd@te/checksum.vela]: 0x3800",
         .szDamaged = "indexdb.txz",
         .check =
             [](appliance::Sandbox &s) {
                 ExpectNothingPlaced(s, Compressed());
             }});
    add({.szName = "ArchiveMatchesItsChecksumLine",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("hda1.tgz"), Compressed());
                 s.AddFile(PackagePath("checksum.vela"), appliance::BuildChecksumList({{"hda1.tgz", Compressed()}}));
             },
         .check =
             [](appliance::Sandbox &s) {
                 EXPECT_EQ(s.ReadFile("/volume1/VelaUpgrade.tar").value_or("").size(), 300000u);
             }});
    // A "#" line that is no trailer must not hide the image's line below it.
    add({.szName = "CommentLineAboveTheLineOfAChangedKernel",
         .layOut =
             [](appliance::Sandbox &s) {
                 std::string flipped = kNewKernel;
                 flipped[kNewKernel.size() / 2] ^= 0x04;
                 s.AddFile(PackagePath("zImage"), flipped);
                 s.AddFile(PackagePath("checksum.vela"),
                           "#\n" + appliance::BuildChecksumList({{"zImage", kNewKernel}}));
             },
         .fKernel = false,
         .exitStatus = 19,
         .lastRecord = "P:-19",
         .flash = FlashAfter::Untouched,
         .logged = "updater:#(UPDTCheckPackageImages) image [zImage] does not match its line in "
                   "[/upd@te/checksum.vela]: 0x3800",
         .szDamaged = "checksum.vela"});
    add({.szName = "ArchiveLinksOutOfThePackage",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile("/outside/hda1.tgz", Compressed());
                 s.AddSymlink("/outside/hda1.tgz", PackagePath("hda1.tgz"));
             },
         .exitStatus = 26,
         .lastRecord = "A:-26",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# refuse [/upd@te/hda1.tgz] of the package: a symbolic link, not a regular file",
         .szDamaged = "hda1.tgz",
         .check =
             [](appliance::Sandbox &s) {
                 EXPECT_EQ(s.ReadFile("/outside/hda1.tgz"), Compressed());
                 ExpectVolumeUntouched(s);
             }});
    add({.szName = "PackagesLinkOutOfThePackage",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile("/outside/data", "not the package's");
                 s.AddSymlink("/outside", PackagePath("packages"));
             },
         .logged = "updater:# mv packages to /volume1/VelaUpgradePackages fail.",
         .check =
             [](appliance::Sandbox &s) {
                 EXPECT_EQ(s.ReadFile("/outside/data"), "not the package's");
                 EXPECT_FALSE(s.ReadFile("/volume1/VelaUpgradePackages/data").has_value());
             }});
    // Nothing of another directory is taken for what a stopped run left
    // beside the records, nor removed as such.
    add({.szName = "RecordsLinkOutOfThePackage",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("packages/new.spk"), "new");
                 s.AddFile(PackagePath("indexdb.txz"), "index db");
                 s.AddFile("/outside/packages.gone/data", "not the package's");
                 s.AddFile("/outside/indexdb.txz.back", "not the package's");
                 s.AddSymlink("/outside", PackagePath("m@ved"));
             },
         .check =
             [](appliance::Sandbox &s) {
                 EXPECT_EQ(s.ReadFile("/outside/packages.gone/data"), "not the package's");
                 EXPECT_EQ(s.ReadFile("/outside/indexdb.txz.back"), "not the package's");
                 EXPECT_EQ(s.ReadFile("/volume1/VelaUpgradePackages/new.spk"), "new");
                 EXPECT_EQ(s.ReadFile("/volume1/VelaUpgradeIndexdb.txz"), "index db");
             }});
    add({.szName = "SideArchiveIsAFifo",
         .layOut = [](appliance::Sandbox &s) { AddFifo(s, PackagePath("indexdb.txz")); },
         .exitStatus = 26,
         .lastRecord = "A:-26",
         .flash = FlashAfter::Untouched,
         .logged = "updater:# refuse [/upd@te/indexdb.txz] of the package: a FIFO, not a regular file",
         .szDamaged = "indexdb.txz",
         .check = ExpectVolumeUntouched});
    // What an earlier run left is replaced, not nested into.
    add({.szName = "StalePackagesOnTheVolume",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("packages/new.spk"), "new");
                 AddVolumeFile(s, "/volume1/VelaUpgradePackages/old.spk", "old");
                 AddVolumeFile(s, "/volume1/VelaUpgrade.tar/stale", "old");
                 s.AddFile(PackagePath("hda1.tgz"), Compressed());
             },
         .check =
             [](appliance::Sandbox &s) {
                 EXPECT_EQ(s.ReadFile("/volume1/VelaUpgradePackages/new.spk"), "new");
                 EXPECT_FALSE(s.ReadFile("/volume1/VelaUpgradePackages/old.spk").has_value());
                 EXPECT_FALSE(s.ReadFile("/volume1/VelaUpgradePackages/packages/new.spk").has_value());
                 EXPECT_FALSE(s.ReadFile("/volume1/VelaUpgrade.tar/stale").has_value());
                 EXPECT_EQ(s.ReadFile("/volume1/VelaUpgrade.tar").value_or("").size(), 300000u);
             }});
    add({.szName = "LinkPlantedAtThePackagesName",
         .layOut =
             [](appliance::Sandbox &s) {
                 s.AddFile(PackagePath("packages/new.spk"), "new");
                 s.AddDir("/elsewhere");
                 AddVolumeLink(s, "/elsewhere", "/volume1/VelaUpgradePackages");
             },
         .check =
             [](appliance::Sandbox &s) {
                 EXPECT_EQ(s.ReadFile("/volume1/VelaUpgradePackages/new.spk"), "new");
                 EXPECT_FALSE(s.ReadFile("/elsewhere/packages/new.spk").has_value());
                 EXPECT_FALSE(s.ReadFile("/elsewhere/new.spk").has_value());
             }});
    return cases;
}

class HostileTest : public ModelApplianceTest {
protected:
    void SetUp() override
    {
        ModelApplianceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        sandbox_.SetKernelFlag("vela_dyn_module", "0\n");
        sandbox_.SetEtcDefault("VERSION", kSystemVersion);
    }

    // The MTD model with the package in kPackageDir; fKernel: with the
    // package's regular zImage, fVersion: with its regular VERSION.
    void LayOut(bool fKernel, bool fVersion = true)
    {
        UseFlash(SeededFlash(kBlock));
        if (fKernel) {
            AddImage("zImage", kNewKernel);
        }
        if (fVersion) {
            AddImage("VERSION", kPackageVersion);
        }
        ASSERT_TRUE(storage_.Attach(sandbox_)) << storage_.error();
    }

    RunResult RunTimed(const std::vector<std::string> &argv)
    {
        RunOptions options;
        options.timeoutMs = kRowTimeoutMs;
        return StartAppliance() ? sandbox_.Run(argv, options) : RunResult{};
    }

    static std::string LastRecord(const RunResult &r)
    {
        if (r.progressWrites.empty()) {
            return "";
        }
        // The letter and the number, without the colon and blanks behind.
        const std::string &data = r.progressWrites.back().data;
        return data.substr(0, data.find_last_not_of(' '));
    }

    void ExpectFlash(FlashAfter after, const FlashSnapshot &before, const std::string &kernel)
    {
        switch (after) {
        case FlashAfter::Untouched:
            EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
            EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
            break;
        case FlashAfter::SameBytes:
            EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
            break;
        case FlashAfter::Updated: {
            std::vector<uint8_t> expected(kernel.begin(), kernel.end());
            expected.resize(before.windows[kZImage].size, appliance::kErasedByte);
            EXPECT_EQ(flash_->DeviceBytes(kZImage), expected);
            break;
        }
        }
    }
};

class HostileCaseTest : public HostileTest, public ::testing::WithParamInterface<HOSTILE_CASE> {};

TEST_P(HostileCaseTest, RefusedCleanlyNeverFollowedNeverHung)
{
    const HOSTILE_CASE &c = GetParam();
    LayOut(c.fKernel, c.fVersion);
    c.layOut(sandbox_);
    const FlashSnapshot before = flash_->Dump();
    std::vector<std::string> argv = {appliance::kUpdaterPath};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    const RunResult r = RunTimed(argv);

    EXPECT_FALSE(r.timedOut) << "the run hung";
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_EQ(LastRecord(r), c.lastRecord);
    if (!c.logged.empty()) {
        EXPECT_TRUE(LoggedLike(r, c.logged)) << c.logged;
    }
    if (c.szDamaged != nullptr || c.szNotChecked != nullptr) {
        const std::string sentence =
            c.szDamaged != nullptr ? DamagedSentence(c.szDamaged) : NotCheckedSentence(c.szNotChecked);
        EXPECT_EQ(r.message, "extramsg=\"" + sentence + "\"\n");
        EXPECT_EQ(CountOf(r.updateLog.value_or(""), "\t" + sentence + "\n"), 1u) << r.updateLog.value_or("");
        EXPECT_TRUE(LoggedLike(r, "updater:# " + sentence)) << sentence;
    } else {
        EXPECT_EQ(r.message, std::nullopt) << "only a package refused by its list is told";
    }
    if (c.szNotChecked != nullptr) {
        EXPECT_THAT(r.message.value_or(""), ::testing::Not(::testing::HasSubstr("damaged")));
    }
    ExpectFlash(c.flash, before, std::string(c.szName) == "SparseImage" ? std::string(kNewKernel.size(), '\0')
                                                                        : kNewKernel);
    if (!c.ramdisk.empty()) {
        std::vector<uint8_t> expected(c.ramdisk.begin(), c.ramdisk.end());
        expected.resize(before.windows[kRamdisk].size, appliance::kErasedByte);
        EXPECT_EQ(flash_->DeviceBytes(kRamdisk), expected);
    }
    if (c.check) {
        c.check(sandbox_);
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileCaseTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.szName); });

// What anyone may put at the status files' names in "/tmp" (and the update
// log's in "/var/log"), on an appliance whose kernel protects no link there,
// before a run that fails and so writes its message and a failed record:
// links, another user's files, files too big to copy, another user's loop
// that plants a name again as soon as the run removes it, or directories,
// which nothing replaces. Beside them the record's lock, held by another
// user for the whole run, or for a moment once by a reader that keeps the
// record open, as the user interface does.
enum class PLANTED_STATUS {
    Links,
    OtherUsersFiles,
    BigFiles,
    PlantedAgainInALoop,
    Directories,
    LockHeldForTheRun,
    LockHeldOnce,
};

// How the run beside what is planted ends.
enum class RUN_ENDS {
    DriverBufferRefused,  // 23, "A:-23", with its message
    FlashWriteFails,      // 20, "P:-20", after the writer started
    Succeeds,             // 0, "R:0"
};

struct PLANTED_STATUS_CASE {
    const char *szName;
    PLANTED_STATUS planted;
    // Runs one after another, each beside the loops: enough for the loops
    // to win at least once where they can.
    int cRuns = 1;
    RUN_ENDS ends = RUN_ENDS::DriverBufferRefused;
};

void PrintTo(const PLANTED_STATUS_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

constexpr PLANTED_STATUS_CASE kPlantedStatusCases[] = {
    {"Links", PLANTED_STATUS::Links},
    {"OtherUsersFiles", PLANTED_STATUS::OtherUsersFiles},
    {"BigFiles", PLANTED_STATUS::BigFiles},
    {"PlantedAgainInALoop", PLANTED_STATUS::PlantedAgainInALoop, 20},
    {"Directories", PLANTED_STATUS::Directories},
    {"LockHeldForTheRun", PLANTED_STATUS::LockHeldForTheRun},
    {"LockHeldOnceInARunThatSucceeds", PLANTED_STATUS::LockHeldOnce, 1, RUN_ENDS::Succeeds},
    {"LockHeldOnceInARunThatFailsToWriteTheFlash", PLANTED_STATUS::LockHeldOnce, 1, RUN_ENDS::FlashWriteFails},
};

// The user interface as it follows the record: it keeps the file open and
// reads it again and again; once, as soon as it sees that the flash writer
// has started, it holds the file's lock for 40 ms, as a reader held up by
// the appliance's own I/O does.
class RecordReader {
public:
    explicit RecordReader(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        thread_ = std::thread([this] { Follow(); });
    }
    ~RecordReader() { Stop(); }
    RecordReader(const RecordReader &) = delete;
    RecordReader &operator=(const RecordReader &) = delete;

    void Stop()
    {
        fStop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool held() const { return fHeld_; }
    // The record as the file it holds shows it: letter and number.
    std::string Record() const
    {
        char text[16] = {};
        const ssize_t cb = pread(fd_.get(), text, sizeof(text) - 1, 0);
        const std::string record(text, cb > 0 ? size_t(cb) : 0);
        return record.substr(0, record.find(':', 2));
    }

private:
    static constexpr auto kHold = std::chrono::milliseconds(40);

    void Follow()
    {
        while (!fStop_ && !fHeld_) {
            const std::string record = Record();
            if ((record.starts_with("P:") && std::atoi(record.c_str() + 2) >= 60) || record.starts_with("C:")) {
                if (flock(fd_.get(), LOCK_SH) != 0) {
                    return;
                }
                std::this_thread::sleep_for(kHold);
                (void)flock(fd_.get(), LOCK_UN);
                fHeld_ = true;
            }
            usleep(100);
        }
    }

    vela::UniqueFd fd_;
    std::atomic<bool> fStop_ = false;
    std::atomic<bool> fHeld_ = false;
    std::thread thread_;
};

class PlantedStatusTest : public HostileTest, public ::testing::WithParamInterface<PLANTED_STATUS_CASE> {
protected:
    static constexpr const char kMessage[] = "/tmp/update.message";
    static constexpr const char kProgress[] = "/tmp/update.progress";
    // Readable, but in a directory only root may enter: a copy of it in
    // "/tmp" would hand it to everyone.
    static constexpr const char kVictim[] = "/etc/private/victim";

    // Sets up the case's names; the progress file is a bound file of the
    // appliance, which what is planted replaces.
    void Plant(PLANTED_STATUS planted)
    {
        sandbox_.AddDir("/etc/private", 0700).AddFile(kVictim, "precious\n");
        sandbox_.AddSetupHook([planted](SetupContext &context) {
            const std::string progress = context.HostPath(kProgress);
            if (umount2(progress.c_str(), MNT_DETACH) != 0 || unlink(progress.c_str()) != 0) {
                throw std::runtime_error("cannot free the progress record's name");
            }
            for (const char *szName : {kMessage, kProgress}) {
                const std::string path = context.HostPath(szName);
                bool fPlanted = true;
                switch (planted) {
                case PLANTED_STATUS::Links:
                    fPlanted = symlink(kVictim, path.c_str()) == 0;
                    break;
                case PLANTED_STATUS::OtherUsersFiles:
                    fPlanted = test::WriteFile(path, "extramsg=\"theirs\"\nkept=\"theirs\"\n") &&
                               chown(path.c_str(), appliance::kOtherUser, appliance::kOtherUser) == 0;
                    break;
                case PLANTED_STATUS::BigFiles:
                    // Root's own, with one name: a file the run could take
                    // for its own, only too big for its keys to be carried.
                    fPlanted = test::WriteFile(path, std::string(64 << 20, 'x'));
                    break;
                case PLANTED_STATUS::PlantedAgainInALoop:
                    break;
                case PLANTED_STATUS::Directories:
                    fPlanted = mkdir(path.c_str(), 0755) == 0 &&
                               chown(path.c_str(), appliance::kOtherUser, appliance::kOtherUser) == 0;
                    break;
                case PLANTED_STATUS::LockHeldForTheRun:
                    // The record of a run that succeeded, root's own, which
                    // anyone may open and lock.
                    fPlanted = szName != kProgress ||
                               (test::WriteFile(path, "R:0:      ") && chmod(path.c_str(), 0644) == 0 &&
                                HoldSharedLock(context, path));
                    break;
                case PLANTED_STATUS::LockHeldOnce:
                    // The same record, which the test's reader follows.
                    fPlanted = szName != kProgress ||
                               (test::WriteFile(path, "R:0:      ") && chmod(path.c_str(), 0644) == 0);
                    break;
                }
                if (!fPlanted) {
                    throw std::runtime_error(std::string("cannot plant at ") + szName);
                }
            }
        });
        if (planted == PLANTED_STATUS::Links) {
            sandbox_.AddSymlink("/etc/created-by-log", "/var/log/velaupdate.log");
        }
    }

    // Another user opens the file and holds a shared lock on it until the
    // appliance ends, as a reader of the record may.
    static bool HoldSharedLock(SetupContext &context, const std::string &path)
    {
        // Through the directory, which the user reaches on the appliance;
        // the file is opened as the user.
        const size_t slash = path.rfind('/');
        const vela::UniqueFd dir(open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::string name = path.substr(slash + 1);
        int ready[2];
        if (!dir.valid() || pipe2(ready, O_CLOEXEC) != 0) {
            return false;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const uid_t user = appliance::kOtherUser;
            const int fd = setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
                                   setresuid(user, user, user) == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0
                               ? openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC)
                               : -1;
            if (fd < 0 || flock(fd, LOCK_SH) != 0 || write(ready[1], "r", 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char c;
        const bool fHeld = pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (pid > 0) {
            context.OnShutdown([pid] {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            });
        }
        return fHeld;
    }

    // A status file that the run put in place: root's own, one name.
    void ExpectRootsOwn(const char *szName)
    {
        struct stat st;
        ASSERT_EQ(lstat(sandbox_.HostPath(szName).c_str(), &st), 0) << szName;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << szName;
        EXPECT_EQ(st.st_uid, 0u) << szName;
        EXPECT_EQ(st.st_nlink, 1u) << szName;
    }
};

// What a run leaves for the user: its exit status, its last record (letter
// and number), the end of its update log and its message ("": none).
struct RUN_END_SEEN {
    int exitStatus;
    std::string record;
    std::string logged;
    std::string message;
};

RUN_END_SEEN Seen(RUN_ENDS ends)
{
    switch (ends) {
    case RUN_ENDS::DriverBufferRefused:
        return {23, "A:-23", "Failed to accomplish the update! (errno = 23)",
                "extramsg=\"Please reboot the system and upgrade immediately.\"\n"};
    case RUN_ENDS::FlashWriteFails:
        return {20, "P:-20", "Failed to accomplish the update! (errno = 20)", ""};
    case RUN_ENDS::Succeeds:
        break;
    }
    return {0, "R:0", "Congratulations!! The update has been completed!!", ""};
}

// Nothing planted is written through, copied or left to speak for the run:
// the message and the record are files of root's that hold the run's own
// text (the record at the start of a file of root's own, as it is written
// in place), the failure included; a reader that held the record's lock
// for a moment reads the run's end in the file it keeps open.
TEST_P(PlantedStatusTest, TheStatusFilesAreRootsOwnWithTheRunsText)
{
    const PLANTED_STATUS_CASE &c = GetParam();
    const RUN_END_SEEN seen = Seen(c.ends);
    LayOut(true);
    Plant(c.planted);
    RunOptions options;
    options.timeoutMs = kRowTimeoutMs;
    if (c.ends == RUN_ENDS::DriverBufferRefused) {
        options.errno405Arg1 = EBUSY;  // a failure that writes the message
    }
    if (c.ends == RUN_ENDS::FlashWriteFails) {
        for (uint32_t call = 1; call <= 3; ++call) {
            flash_->AddFault({.device = kZImage, .op = FlashOp::Write, .call = call, .kind = FaultKind::Errno});
        }
    }
    ASSERT_TRUE(StartAppliance());

    for (int i = 0; i < c.cRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        std::optional<appliance::NamePlanter> links;
        std::optional<appliance::NamePlanter> records;
        if (c.planted == PLANTED_STATUS::PlantedAgainInALoop) {
            using Kind = appliance::NamePlanter::Kind;
            const std::string tmp = sandbox_.HostPath("/tmp");
            links.emplace(tmp, "update.message", Kind::Link, kVictim);
            records.emplace(tmp, "update.progress", Kind::File, "R:0:      ");
        }
        std::optional<RecordReader> reader;
        if (c.planted == PLANTED_STATUS::LockHeldOnce) {
            reader.emplace(sandbox_.HostPath(kProgress));
        }

        const RunResult r = sandbox_.Run({appliance::kUpdaterPath}, options);
        links.reset();
        records.reset();

        EXPECT_EQ(r.exitStatus, seen.exitStatus) << r.err;
        if (reader) {
            reader->Stop();
            EXPECT_TRUE(reader->held()) << "the reader never saw the flash writer start";
            EXPECT_EQ(reader->Record(), seen.record) << "what the reader's file shows";
        }
        EXPECT_EQ(sandbox_.ReadFile(kVictim), "precious\n");
        EXPECT_THAT(sandbox_.ReadFile("/var/log/velaupdate.log").value_or(""), ::testing::HasSubstr(seen.logged));
        if (c.planted == PLANTED_STATUS::Directories) {
            // Nothing to show the user, but the record's loss is told.
            EXPECT_TRUE(LoggedLike(r, "updater:# Failed to write file /tmp/update.progress [Is a directory]"));
            EXPECT_TRUE(LoggedLike(r, "updater:# Failed to VLIBCFileSetKeyValue[0x2800 updater:#]"));
            break;
        }
        if (!seen.message.empty()) {
            // Cut, as a big file copied in would print for ever.
            const std::string message = sandbox_.ReadFile(kMessage).value_or("");
            EXPECT_EQ(message.substr(0, 200), seen.message) << message.size() << " bytes";
            ExpectRootsOwn(kMessage);
        }
        EXPECT_EQ(sandbox_.ReadFile(kProgress).value_or("").substr(0, seen.record.size() + 1), seen.record + ":");
        ExpectRootsOwn(kProgress);
        EXPECT_FALSE(sandbox_.ReadFile("/etc/created-by-log").has_value());
        if (::testing::Test::HasFailure()) {
            break;
        }
        // The next run meets the loops again, not the files of this one.
        (void)unlink(sandbox_.HostPath(kMessage).c_str());
        (void)unlink(sandbox_.HostPath(kProgress).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, PlantedStatusTest, ::testing::ValuesIn(kPlantedStatusCases),
                         [](const auto &info) { return std::string(info.param.szName); });

// A parent that ignores SIGCHLD and blocks signals hands both down through
// exec; the run must still wait for its children and finish.
TEST_F(HostileTest, InheritedSignalStateDoesNotFailAGoodUpdate)
{
    LayOut(true);
    AddImage("uboot_do_upd.sh", "exit 0\n");
    AddImage("hda1.tgz", Compressed());
    const FlashSnapshot before = flash_->Dump();

    const RunResult r = RunTimed({"/usr/bin/perl", "-MPOSIX", "-e",
                                  "$SIG{CHLD} = 'IGNORE'; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGCHLD, SIGALRM));"
                                  " exec @ARGV or exit 99",
                                  appliance::kUpdaterPath, "-x"});

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(LastRecord(r), "R:0");
    ExpectFlash(FlashAfter::Updated, before, kNewKernel);
    EXPECT_TRUE(sandbox_.ReadFile("/volume1/VelaUpgrade.tar").has_value());
}

// The processes that have szPath open, seen from the appliance.
int ProcessesHolding(const std::string &path)
{
    int cHolders = 0;
    for (const auto &process : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ec;
        for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) == path) {
                ++cHolders;
                break;
            }
        }
    }
    return cHolders;
}

// The run lock is the updater's alone: no child holds it, not even the
// decompression child that waits for xz, so a run that is killed frees it
// at once, whatever its children still do.
TEST_F(HostileTest, ChildrenNeverHoldTheRunLock)
{
    LayOut(true);
    AddImage("hda1.tgz", Compressed());
    RunOptions options;
    options.timeoutMs = kRowTimeoutMs;
    Shared<int> cMostHolders;
    options.onProgram = [&cMostHolders](int, const std::string &) {
        *cMostHolders = std::max(*cMostHolders, ProcessesHolding("/run/velaupdate.lock"));
    };
    ASSERT_TRUE(StartAppliance());

    const RunResult r = sandbox_.Run({appliance::kUpdaterPath, "-x"}, options);

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.programs, ::testing::Contains(::testing::StartsWith("/usr/bin/xz")));
    EXPECT_EQ(*cMostHolders, 1);
}

// Where the program lies decides the package directory; a place that names
// none ends with 3 before anything is read.
TEST_F(HostileTest, ProgramPlacesThatNameNoPackageDirectory)
{
    LayOut(true);
    std::string longDir;
    while (longDir.size() < 4000) {
        longDir += "/" + std::string(199, 'x');
    }
    for (const std::string &program : {std::string("/updater"), longDir + "/updater"}) {
        sandbox_.InstallProgram(VELA_UPDATER_PATH, program);
    }
    sandbox_.AddFile("/VERSION", kPackageVersion);
    sandbox_.AddFile("/hda1.tgz", "the root's own file");
    sandbox_.AddFile(longDir + "/VERSION", kPackageVersion);
    const FlashSnapshot before = flash_->Dump();

    const std::pair<std::string, std::string> kPlaces[] = {
        {"/updater", "updater:# fail to chdir, errno = 2, No such file or directory"},
        {longDir + "/updater", "updater:# fail to chdir, errno = 36, File name too long"},
    };
    for (const auto &[program, logged] : kPlaces) {
        SCOPED_TRACE(program.substr(0, 40));
        const RunResult r = RunTimed({program});

        EXPECT_EQ(r.exitStatus, 3) << r.err;
        EXPECT_EQ(LastRecord(r), "A:-3");
        EXPECT_TRUE(LoggedLike(r, logged)) << logged;
    }
    ExpectFlash(FlashAfter::Untouched, before, kNewKernel);
    EXPECT_EQ(sandbox_.ReadFile("/hda1.tgz"), "the root's own file");
    EXPECT_FALSE(sandbox_.ReadFile("/volume1/VelaUpgrade.tar.gz").has_value());
}

// Names with a shell's special characters reach every child program as
// plain words.
TEST_F(HostileTest, ShellCharactersInThePackageDirectory)
{
    LayOut(false, false);
    const std::string dir = "/pkg $(touch -- /pwned); `touch /pwned2` & -rf";
    sandbox_.InstallProgram(VELA_UPDATER_PATH, dir + "/updater");
    sandbox_.AddFile(dir + "/VERSION", kPackageVersion);
    sandbox_.AddFile(dir + "/zImage", kNewKernel);
    sandbox_.AddFile(dir + "/hda1.tgz", Compressed());
    const FlashSnapshot before = flash_->Dump();

    const RunResult r = RunTimed({dir + "/updater"});

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(LastRecord(r), "R:0");
    ExpectFlash(FlashAfter::Updated, before, kNewKernel);
    EXPECT_EQ(sandbox_.ReadFile("/volume1/VelaUpgrade.tar").value_or("").size(), 300000u);
    EXPECT_FALSE(sandbox_.ReadFile("/pwned").has_value());
    EXPECT_FALSE(sandbox_.ReadFile("/pwned2").has_value());
}

// On an eMMC model the ramdisk is copied to the boot partition: a FIFO in
// its place is refused before the partition changes.
TEST_F(HostileTest, RamdiskFifoOnAnEmmcModel)
{
    const std::string kOldKernel = "kernel on the partition\n";
    const std::string kOldRamdisk = "ramdisk on the partition\n";
    sandbox_.SetEtcDefault("velainfo.conf", std::string(kSettings) + "support_emmc_boot=\"yes\"\n");
    appliance::Ext2Device partition(appliance::kEmmcBootPartition);
    partition.AddFile("zImage", kOldKernel).AddFile("rd.gz", kOldRamdisk);
    ASSERT_TRUE(partition.Attach(sandbox_)) << partition.error();
    LayOut(true);
    AddImage("checksum.vela", appliance::BuildChecksumList({{"zImage", kNewKernel}}));
    AddFifo(sandbox_, PackagePath("rd.bin"));
    const FlashSnapshot before = flash_->Dump();

    const RunResult r = RunTimed({appliance::kUpdaterPath});

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 19) << r.err;
    EXPECT_EQ(LastRecord(r), "P:-19");
    EXPECT_TRUE(LoggedLike(r, "updater:# refuse [rd.bin] of the package: a FIFO, not a regular file"));
    ExpectFlash(FlashAfter::Untouched, before, kNewKernel);
    const RunResult check = RunInAppliance([&] {
        mkdir("/tmp/check", 0755);
        if (mount("/dev/sda4", "/tmp/check", "ext2", MS_RDONLY, nullptr) != 0) {
            return 100;
        }
        const int rc = (ReadFile("/tmp/check/zImage") == kOldKernel ? 0 : 1) |
                       (ReadFile("/tmp/check/rd.gz") == kOldRamdisk ? 0 : 2);
        umount("/tmp/check");
        return rc;
    });
    EXPECT_EQ(check.exitStatus, 0) << check.err;
}

// The file systems mounted on sandboxPath, seen from the appliance.
int MountsOn(const std::string &sandboxPath)
{
    std::ifstream in("/proc/self/mounts");
    int cMounts = 0;
    for (std::string line; std::getline(in, line);) {
        cMounts += line.find(" " + sandboxPath + " ") != std::string::npos;
    }
    return cMounts;
}

// A link planted at the boot partition's mount point in "/tmp", naming
// "/var/log" (a file system of its own): the partition is mounted on a
// directory of the updater's, gets the new images, and is unmounted there;
// "/var/log" is neither mounted on nor unmounted.
class BootMountPointLinkTest : public HostileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BootMountPointLinkTest, PartitionIsMountedOnADirectoryOfItsOwn)
{
    const bool fUsbBoot = GetParam();
    const std::string kNewRamdisk = Image(3 * kBlock + 45, 8);
    sandbox_.SetKernelFlag("vela_dyn_module", fUsbBoot ? "1\n" : "0\n");
    if (!fUsbBoot) {
        sandbox_.SetEtcDefault("velainfo.conf", std::string(kSettings) + "support_emmc_boot=\"yes\"\n");
    }
    appliance::Ext2Device partition(fUsbBoot ? appliance::kUsbBootPartition : appliance::kEmmcBootPartition);
    LayOutBootImages(partition, sandbox_, kNewKernel, kNewRamdisk);
    ASSERT_TRUE(partition.Attach(sandbox_)) << partition.error();
    LayOut(false);
    sandbox_.AddSymlink("/var/log", "/tmp/bootmnt");
    RunOptions options;
    options.timeoutMs = kRowTimeoutMs;
    options.fNoSleep = true;  // the USB boot device's wait before it verifies
    // The most file systems seen on "/var/log" as any program of the run
    // starts: the images are copied, and the partition unmounted, by
    // programs.
    Shared<int> cMostOnVarLog;
    options.onProgram = [&cMostOnVarLog](int, const std::string &) {
        *cMostOnVarLog = std::max(*cMostOnVarLog, MountsOn("/var/log"));
    };
    ASSERT_TRUE(StartAppliance());

    const RunResult r = sandbox_.Run({appliance::kUpdaterPath}, options);

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(*cMostOnVarLog, 1) << "the boot partition was mounted where the link points";
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(LastRecord(r), "R:0");
    const Files files = ReadBootPartition(sandbox_, partition.node());
    EXPECT_TRUE(files.count("zImage") == 1 && files.at("zImage") == kNewKernel) << Describe(files);
    EXPECT_TRUE(files.count("rd.gz") == 1 && files.at("rd.gz") == kNewRamdisk) << Describe(files);
    EXPECT_EQ(files.count("velaupdate.log"), 0u) << "the update log went onto the boot partition";
    EXPECT_THAT(sandbox_.ReadFile("/var/log/velaupdate.log").value_or(""),
                ::testing::HasSubstr("Congratulations!! The update has been completed!!"));
    // Nothing stays mounted at the mount point, and "/var/log" is still its
    // own file system.
    const RunResult mounts =
        RunInAppliance([] { return MountsOn("/var/log") * 10 + MountsOn(SZ_BOOT_MOUNT_POINT); });
    EXPECT_EQ(mounts.exitStatus, 10) << "tens: mounts on /var/log, ones: mounts on /tmp/bootmnt";
    struct stat st;
    ASSERT_EQ(lstat(sandbox_.HostPath("/tmp/bootmnt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Hostile, BootMountPointLinkTest, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "UsbBootDevice" : "EmmcModel"); });

}  // namespace
}  // namespace vela::test
