// The images of a boot partition replaced from an update package, on the
// loop-backed ext2 partitions of the emulated appliance: initialisation,
// backup to "velab@ckup", install with the partition's new checksum list,
// verification and restore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/block_devices.h"
#include "appliance/checksum_list.h"
#include "appliance/program_wrap.h"
#include "boot/vela_boot.h"
#include "system/vela_system.h"
#include "updater/bootimg/boot_images.h"
#include "updater/common/run_state.h"

namespace vela::appliance {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using Files = std::vector<std::pair<std::string, std::string>>;

constexpr const char kPackageDir[] = "/upd@te";
constexpr const char kVolume[] = "/volume1";
constexpr const char kBackupDir[] = "/volume1/velab@ckup";
constexpr const char kMount[] = "/tmp/bootmnt";
constexpr const char kTmpList[] = "/tmp/checksum.vela.tmp";
// What a function run in the appliance writes for the test to read.
constexpr const char kReportPath[] = "/tmp/report";

constexpr const char kSystemVersion[] =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"25000\"\n";
constexpr const char kPackageVersion[] =
    "unique=\"kvr_test\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"25100\"\n"
    "extractsize=\"1000\"\npackageextractsize=\"10\"\nindexdbextractsize=\"10\"\nvelahdpackimgextractsize=\"10\"\n";

const std::string kNewKernel(3000, 'K');
const std::string kNewRamdisk(5000, 'R');
const std::string kNewVendor = "vendor of the package\n";
const std::string kOldKernel = "kernel on the partition\n";
const std::string kOldRamdisk = "ramdisk on the partition\n";

enum class Device { UsbBoot, Emmc };

void PrintTo(Device device, std::ostream *pOut)
{
    *pOut << (device == Device::UsbBoot ? "USB boot device" : "eMMC boot partition");
}

// The partition as the running system has it: old kernel and ramdisk, and
// a checksum list for them.
Files OldPartition()
{
    Files files = {{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}};
    files.push_back({"checksum.vela", BuildChecksumList(files)});
    return files;
}

// Lines of the package's list, one per image under its partition name, and
// lines of names that only resemble them.
struct PackageList {
    std::string kernel;
    std::string ramdisk;
    std::string vendor;
    std::string text;
};

// The closing line of a list: the sums of its lines' sizes, positions and
// sampled sums.
std::string TrailerFor(const std::string &lines)
{
    long long sums[3] = {};
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        CHECKSUM_LINE fields{};
        EXPECT_EQ(VELAChecksumLineParse(line.c_str(), &fields), 0) << line;
        sums[0] += std::stoll(fields.szSize);
        sums[1] += std::stoll(fields.szPosition);
        sums[2] += std::stoll(fields.szSum);
    }
    return "# Velacksum " + std::to_string(sums[0]) + " " + std::to_string(sums[1]) + " " + std::to_string(sums[2]) +
           "\n";
}

PackageList MakePackageList(bool fVendorLine = true)
{
    PackageList list;
    list.kernel = BuildChecksumList({{"zImage", kNewKernel}});
    list.ramdisk = BuildChecksumList({{"rd.gz", kNewRamdisk}});
    list.vendor = BuildChecksumList({{"vendor", kNewVendor}});
    // A substring or regular-expression match would take these too.
    std::string lookalikes = BuildChecksumList({{"hda1.tgz", "archive"},
                                                {"vendor.bak", "old vendor"},
                                                {"rdXgz", "other"},
                                                {"ZIMAGE", "upper case"}});
    list.text = lookalikes + list.kernel + list.ramdisk + (fVendorLine ? list.vendor : "");
    // The trailer ends the list: a line after it is no line of the list.
    list.text += TrailerFor(list.text) + BuildChecksumList({{"zImage", "a kernel after the trailer"}});
    return list;
}

std::vector<PATCH_INFO> BootRows()
{
    return std::vector<PATCH_INFO>(std::begin(kBootPatchInfo), std::end(kBootPatchInfo));
}

void Report(const std::string &text)
{
    std::ofstream(kReportPath, std::ios::app) << text << "\n";
}

void ReportRows(const std::vector<PATCH_INFO> &rows)
{
    for (const PATCH_INFO &row : rows) {
        Report(std::string(row.part) + " " + std::to_string(row.fneedupdate) + " " + std::to_string(row.datalen));
    }
}

// Mounts the partition on "/tmp/bootmnt" as the update run does: through
// the boot device lock on a USB boot device, directly on eMMC models.
int MountPartition(Device device)
{
    if (device == Device::UsbBoot) {
        return VELABootLock(nullptr, 1);
    }
    mkdir(kMount, 0777);
    return mount("/dev/sda4", kMount, "ext2", 0, nullptr);
}

int UnmountPartition(Device device)
{
    return device == Device::UsbBoot ? VELABootLock(nullptr, 0) : umount(kMount);
}

class BootImagesTest : public ApplianceTest, public ::testing::WithParamInterface<Device> {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        InstallCksum(sandbox_);
        sandbox_.SetKernelFlag("vela_dyn_module", GetParam() == Device::UsbBoot ? "1\n" : "0\n");
        sandbox_.SetEtcDefault("VERSION", kSystemVersion);
        sandbox_.SetEtcDefault("velainfo.conf", "unique=\"kvr_test\"\n");
        sandbox_.AddFile(std::string(kPackageDir) + "/VERSION", kPackageVersion);
        sandbox_.AddDir(kVolume);
    }

    void LayOut(const Files &package, const Files &partition)
    {
        for (const auto &[name, content] : package) {
            sandbox_.AddFile(std::string(kPackageDir) + "/" + name, content);
        }
        for (const auto &[name, content] : partition) {
            partition_.AddFile(name, content);
        }
        ASSERT_TRUE(partition_.Attach(sandbox_)) << partition_.error();
    }

    // Runs fn with the partition mounted, in the package directory; the
    // partition stays mounted so the test can look at it.
    RunResult RunMounted(const std::function<int()> &fn)
    {
        Device device = GetParam();
        RunOptions options;
        options.cwd = kPackageDir;
        return RunInAppliance(
            [device, fn] {
                snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPackageDir);
                unlink(kReportPath);
                if (MountPartition(device) != 0) {
                    return 100;
                }
                return fn();
            },
            options);
    }

    std::string Read(const std::string &path) { return sandbox_.ReadFile(path).value_or("<missing>"); }

    std::vector<std::string> ReportLines()
    {
        std::vector<std::string> lines;
        std::istringstream in(Read(kReportPath));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    Ext2Device partition_{GetParam() == Device::UsbBoot ? kUsbBootPartition : kEmmcBootPartition};
};

Files FullPackage(const std::string &list)
{
    return {{"zImage", kNewKernel}, {"rd.bin", kNewRamdisk}, {"vendor", kNewVendor}, {"checksum.vela", list}};
}

// Init, backup, install, verification after a fresh mount: what one
// successful attempt of the update run does.
int UpdateOnce(Device device, int fSmallUpdate)
{
    std::vector<PATCH_INFO> rows = BootRows();
    if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0) {
        return 1;
    }
    ReportRows(rows);
    if (VELABootBackupPatch(rows.data(), kBootPatchRows) != 0) {
        return 2;
    }
    if (VELABootInstallPatch(rows.data(), kBootPatchRows, fSmallUpdate) != 0) {
        return 3;
    }
    if (UnmountPartition(device) != 0 || MountPartition(device) != 0) {
        return 4;
    }
    return VELABootVerifyPatch(kMount) == 0 ? 0 : 5;
}

TEST_P(BootImagesTest, InstallsEveryImageUnderItsPartitionNameWithExactlyItsChecksumLines)
{
    PackageList list = MakePackageList();
    LayOut(FullPackage(list.text), OldPartition());
    Device device = GetParam();

    RunResult result = RunMounted([device] { return UpdateOnce(device, 0); });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Read("/tmp/bootmnt/zImage"), kNewKernel);
    EXPECT_EQ(Read("/tmp/bootmnt/rd.gz"), kNewRamdisk);
    EXPECT_EQ(Read("/tmp/bootmnt/vendor"), kNewVendor);
    EXPECT_FALSE(sandbox_.ReadFile("/tmp/bootmnt/rd.bin").has_value()) << "the ramdisk keeps its partition name";
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vela"), list.kernel + list.ramdisk + list.vendor);
    // The images saved before the install; the vendor image was new.
    EXPECT_EQ(Read(std::string(kBackupDir) + "/zImage"), kOldKernel);
    EXPECT_EQ(Read(std::string(kBackupDir) + "/rd.gz"), kOldRamdisk);
    EXPECT_FALSE(sandbox_.ReadFile(std::string(kBackupDir) + "/vendor").has_value());
    EXPECT_THAT(result.SyslogMessages(), Contains(HasSubstr("checksum file updated by")));
}

TEST_P(BootImagesTest, InitialisationMarksTheImagesThePackageCarries)
{
    struct Case {
        const char *name;
        bool fPackageVendor;
        bool fPartitionVendor;
        const char *vendorRow;  // "part fneedupdate datalen"
    };
    // Allocated sizes: 4 KiB pages of the package's tmpfs, 1 KiB blocks of
    // the partition.
    const Case kCases[] = {
        {"vendor in the package", true, true, "vendor 1 4096"},
        {"vendor only on the partition", false, true, "vendor 0 1024"},
        {"vendor nowhere", false, false, "vendor 0 0"},
    };
    // One appliance for all cases: each places or removes the vendor files.
    LayOut({{"zImage", kNewKernel}, {"rd.bin", kNewRamdisk}}, OldPartition());
    Device device = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        bool fPackageVendor = c.fPackageVendor;
        bool fPartitionVendor = c.fPartitionVendor;
        RunResult result = RunMounted([device, fPackageVendor, fPartitionVendor] {
            std::string packageVendor = std::string(kPackageDir) + "/vendor";
            unlink(packageVendor.c_str());
            unlink("/tmp/bootmnt/vendor");
            if (fPackageVendor) {
                std::ofstream(packageVendor) << kNewVendor;
            }
            if (fPartitionVendor) {
                std::ofstream("/tmp/bootmnt/vendor") << "old vendor";
            }
            std::vector<PATCH_INFO> rows = BootRows();
            int rc = VELABootInitPatch(rows.data(), kBootPatchRows);
            ReportRows(rows);
            UnmountPartition(device);
            return rc;
        });
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_THAT(ReportLines(), ::testing::ElementsAre("zImage 1 4096", "rd.gz 1 8192", c.vendorRow));
    }
}

TEST_P(BootImagesTest, APackageWithoutTheRamdiskIsRefused)
{
    LayOut({{"zImage", kNewKernel}, {"checksum.vela", MakePackageList().text}}, OldPartition());

    RunResult result = RunMounted([] {
        std::vector<PATCH_INFO> rows = BootRows();
        return VELABootInitPatch(rows.data(), kBootPatchRows) == -1 ? 0 : 1;
    });

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(result.SyslogMessages(), Contains(::testing::MatchesRegex("updater:[0-9]+ Lake of rd.bin for upgrade")));
}

TEST_P(BootImagesTest, ACorruptedImageFailsVerificationAndTheRestoreUndoesTheInstall)
{
    PackageList list = MakePackageList();
    const Files old = OldPartition();
    LayOut(FullPackage(list.text), old);
    // A kernel saved by an earlier run; no vendor image on the partition.
    sandbox_.AddFile(std::string(kBackupDir) + "/zImage", "stale kernel of an earlier run\n");
    Device device = GetParam();

    RunResult result = RunMounted([device] {
        std::vector<PATCH_INFO> rows = BootRows();
        if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0 || VELABootBackupPatch(rows.data(), kBootPatchRows) != 0 ||
            VELABootInstallPatch(rows.data(), kBootPatchRows, 0) != 0) {
            return 1;
        }
        // Same size, one byte off in the middle: only the CRC tells.
        std::fstream image("/tmp/bootmnt/zImage", std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(1500);
        image.put('k');
        image.close();
        if (VELABootVerifyPatch(kMount) != -1) {
            return 2;
        }
        return VELABootRestorePatch(rows.data(), kBootPatchRows) == 0 ? 0 : 3;
    });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.SyslogMessages(),
                Contains(::testing::MatchesRegex("VELABootVerifyPatch\\([0-9]+\\): fail to copy checksum file\\.")));
    // The backup of this run replaced the stale one, and is what came back.
    EXPECT_EQ(Read("/tmp/bootmnt/zImage"), kOldKernel);
    EXPECT_EQ(Read("/tmp/bootmnt/rd.gz"), kOldRamdisk);
    EXPECT_FALSE(sandbox_.ReadFile("/tmp/bootmnt/vendor").has_value()) << "new image without a backup is removed";
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vela"), old.back().second) << "the list goes back with them";
    EXPECT_THAT(result.SyslogMessages(), Contains(HasSubstr("Removing file [/tmp/bootmnt/vendor], result[0]")));
}

// A complete backup holds the partition as it was before a run that did
// not finish, whichever package comes next: it is taken over, never made
// anew from the half-written partition.
TEST_P(BootImagesTest, ACompleteBackupIsTakenOverByTheNextPackage)
{
    struct Case {
        const char *name;
        const char *versionLine;  // appended to the package's VERSION before the second run
        bool fKept;
    };
    const Case kCases[] = {
        {"the same package again", "", true},
        {"another package", "smallfixnumber=\"2\"\n", true},
    };
    const Files old = OldPartition();
    LayOut(FullPackage(MakePackageList().text), old);
    Device device = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string versionLine = c.versionLine;

        // A first run that got as far as installing, then a second run that
        // backs up the partition the first one left.
        RunResult result = RunMounted([device, versionLine, old] {
            std::filesystem::remove_all(kBackupDir);
            for (const auto &[name, content] : old) {
                std::ofstream(std::string(kMount) + "/" + name, std::ios::trunc) << content;
            }
            unlink("/tmp/bootmnt/vendor");
            std::ofstream(std::string(kPackageDir) + "/VERSION", std::ios::trunc) << kPackageVersion;
            std::vector<PATCH_INFO> rows = BootRows();
            if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0 || VELABootBackupPatch(rows.data(), kBootPatchRows) != 0 ||
                VELABootInstallPatch(rows.data(), kBootPatchRows, 0) != 0) {
                return 1;
            }
            std::ofstream(std::string(kPackageDir) + "/VERSION", std::ios::app) << versionLine;
            rows = BootRows();
            if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0 || VELABootBackupPatch(rows.data(), kBootPatchRows) != 0) {
                return 2;
            }
            int rc = VELABootRestorePatch(rows.data(), kBootPatchRows);
            UnmountPartition(device);
            return rc == 0 ? 0 : 3;
        });

        ASSERT_EQ(result.exitStatus, 0) << result.err;
        bool fKeptLogged = false;
        for (const std::string &message : result.SyslogMessages()) {
            fKeptLogged |= message.find("velab@ckup of an interrupted update is complete, keeping it") !=
                           std::string::npos;
        }
        EXPECT_EQ(fKeptLogged, c.fKept);
        // What the second run saved, and so what its restore put back.
        EXPECT_EQ(Read(std::string(kBackupDir) + "/zImage"), c.fKept ? kOldKernel : kNewKernel);
        EXPECT_EQ(Read(std::string(kBackupDir) + "/rd.gz"), c.fKept ? kOldRamdisk : kNewRamdisk);
        const std::string savedList = Read(std::string(kBackupDir) + "/checksum.vela");
        if (c.fKept) {
            EXPECT_EQ(savedList, old.back().second);
        } else {
            EXPECT_NE(savedList, old.back().second);
        }
    }
}

// Without a complete backup a missing copy says nothing about the image:
// removing it would leave the partition with nothing to boot.
TEST_P(BootImagesTest, WithoutACompleteBackupTheRestoreLeavesThePartitionAlone)
{
    PackageList list = MakePackageList();
    LayOut(FullPackage(list.text), OldPartition());

    RunResult result = RunMounted([] {
        std::vector<PATCH_INFO> rows = BootRows();
        if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0 || VELABootInstallPatch(rows.data(), kBootPatchRows, 0) != 0) {
            return 1;
        }
        return VELABootRestorePatch(rows.data(), kBootPatchRows) == -1 ? 0 : 2;
    });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.SyslogMessages(), Contains(HasSubstr("no complete backup in /volume1/velab@ckup, nothing restored")));
    EXPECT_EQ(Read("/tmp/bootmnt/zImage"), kNewKernel);
    EXPECT_EQ(Read("/tmp/bootmnt/rd.gz"), kNewRamdisk);
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vela"), list.kernel + list.ramdisk + list.vendor);
}

// The restore of a failed run reads the partition back against the backup,
// which stays marked: only the end of the run unmarks it, once everything
// it holds is back.
TEST_P(BootImagesTest, TheRestoreIsReadBackAndKeepsTheBackup)
{
    enum class Break { Nothing, SavedKernelUnreadable, KernelPlaceTaken };
    struct Case {
        const char *name;
        Break broken;
        const char *failure;  // logged when the restore fails
    };
    const Case kCases[] = {
        {"restored", Break::Nothing, ""},
        // The mark attests each saved file: one replaced is no backup.
        {"a copy that is not the one saved", Break::SavedKernelUnreadable,
         "no complete backup in /volume1/velab@ckup, nothing restored"},
        // The copy lands inside a directory in the kernel's place and
        // succeeds; only reading back tells.
        {"a copy that lands elsewhere", Break::KernelPlaceTaken, "restored [zImage] differs from its backup in velab@ckup"},
    };
    LayOut(FullPackage(MakePackageList().text), OldPartition());
    Device device = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Break broken = c.broken;
        RunResult result = RunMounted([device, broken] {
            std::filesystem::remove_all(kBackupDir);
            std::filesystem::remove_all(std::string(kMount) + "/zImage");
            std::ofstream(std::string(kMount) + "/zImage") << kOldKernel;
            std::vector<PATCH_INFO> rows = BootRows();
            if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0 || VELABootBackupPatch(rows.data(), kBootPatchRows) != 0 ||
                VELABootInstallPatch(rows.data(), kBootPatchRows, 0) != 0) {
                return 1;
            }
            std::string kernel = broken == Break::SavedKernelUnreadable ? std::string(kBackupDir) + "/zImage"
                                                                         : std::string(kMount) + "/zImage";
            if (broken != Break::Nothing) {
                unlink(kernel.c_str());
                mkdir(kernel.c_str(), 0755);
            }
            int rc = UPDTRestoreBootImages(rows.data(), kBootPatchRows);
            UnmountPartition(device);
            return rc == (broken != Break::Nothing ? -1 : 0) ? 0 : 2;
        });

        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const bool fFails = c.broken != Break::Nothing;
        EXPECT_TRUE(sandbox_.ReadFile(std::string(kBackupDir) + "/rd.gz").has_value());
        bool fKeptLogged = false;
        bool fFailureLogged = false;
        for (const std::string &message : result.SyslogMessages()) {
            fKeptLogged |= message.find("the boot partition is not restored, /volume1/velab@ckup is kept") != std::string::npos;
            fFailureLogged |= fFails && message.find(c.failure) != std::string::npos;
        }
        EXPECT_EQ(fKeptLogged, fFails);
        EXPECT_EQ(fFailureLogged, fFails);
    }
}

// What differs between the directory dir and these files ("" when none),
// read in the appliance.
std::string DirDifference(const std::string &dir, const Files &expected)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename() != "lost+found") {
            names.insert(entry.path().filename());
        }
    }
    std::string difference;
    for (const auto &[name, content] : expected) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        difference += !names.erase(name) ? name + " missing; " : found != content ? name + " differs; " : "";
    }
    for (const std::string &name : names) {
        difference += name + " added; ";
    }
    return difference;
}

// A backup without a mark holds the copies an earlier update left, also of
// images the partition no longer holds: they say nothing of the partition
// now. The backup copies over what it saves, and the restore puts back only
// what its mark covers: an image new on the partition is removed, a copy
// the mark does not cover never lands there.
TEST_P(BootImagesTest, StaleCopiesInAnUnmarkedBackupAreNeverPutBack)
{
    struct Case {
        const char *name;
        bool fPackageVendor;
        Files stale;  // in "velab@ckup" before the backup
        Files saved;  // in "velab@ckup" after it
    };
    const Files old = OldPartition();
    const std::string staleVendor = "vendor saved by an earlier run\n";
    const Case kCases[] = {
        {"a copy of an image new on the partition", true, {{"vendor", staleVendor}}, old},
        {"the copies a finished update left, one of an image the partition lacks",
         false,
         {{"zImage", "kernel an earlier update replaced\n"},
          {"rd.gz", "ramdisk an earlier update replaced\n"},
          {"checksum.vela", "list an earlier update replaced\n"},
          {"vendor", staleVendor}},
         {old[0], old[1], old[2], {"vendor", staleVendor}}},
    };
    LayOut(FullPackage(MakePackageList().text), old);
    Device device = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const bool fPackageVendor = c.fPackageVendor;
        const Files stale = c.stale;
        RunResult result = RunMounted([device, fPackageVendor, stale, old] {
            std::filesystem::remove_all(kBackupDir);
            mkdir(kBackupDir, 0755);
            for (const auto &[name, content] : stale) {
                std::ofstream(std::string(kBackupDir) + "/" + name) << content;
            }
            for (const auto &[name, content] : old) {
                std::ofstream(std::string(kMount) + "/" + name, std::ios::trunc) << content;
            }
            unlink("/tmp/bootmnt/vendor");
            const std::string packageVendor = std::string(kPackageDir) + "/vendor";
            unlink(packageVendor.c_str());
            if (fPackageVendor) {
                std::ofstream(packageVendor) << kNewVendor;
            }
            std::vector<PATCH_INFO> rows = BootRows();
            if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0 || VELABootBackupPatch(rows.data(), kBootPatchRows) != 0 ||
                VELABootInstallPatch(rows.data(), kBootPatchRows, 0) != 0) {
                return 1;
            }
            const int rc = VELABootRestorePatch(rows.data(), kBootPatchRows);
            Report("partition: " + DirDifference(kMount, old));
            UnmountPartition(device);
            return rc == 0 ? 0 : 2;
        });

        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_THAT(ReportLines(), ::testing::ElementsAre("partition: "));
        for (const auto &[name, content] : c.saved) {
            EXPECT_EQ(Read(std::string(kBackupDir) + "/" + name), content) << name;
        }
    }
}

TEST_P(BootImagesTest, ABackupThatCannotBeMadeStopsTheUpdate)
{
    struct Case {
        const char *volume;
        bool fKernelUnreadable;  // the partition's kernel is a directory
        const char *message;
    };
    const Case kCases[] = {
        {"/vol-is-a-file", false, "fail to create velab@ckup."},
        {kVolume, true, "fail to backup images. /bin/cp -f -- /tmp/bootmnt/zImage /volume1/velab@ckup/zImage"},
    };
    LayOut(FullPackage(MakePackageList().text), OldPartition());
    sandbox_.AddFile("/vol-is-a-file", "in the way\n");
    Device device = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.volume);
        std::string volume = c.volume;
        const bool fKernelUnreadable = c.fKernelUnreadable;
        RunResult result = RunMounted([device, volume, fKernelUnreadable] {
            snprintf(gszVolume, sizeof(gszVolume), "%s", volume.c_str());
            if (fKernelUnreadable) {
                unlink("/tmp/bootmnt/zImage");
                mkdir("/tmp/bootmnt/zImage", 0755);
            }
            std::vector<PATCH_INFO> rows = BootRows();
            int rc = VELABootInitPatch(rows.data(), kBootPatchRows) == 0 ? VELABootBackupPatch(rows.data(), kBootPatchRows)
                                                                        : 1;
            UnmountPartition(device);
            return rc == -1 ? 0 : 2;
        });
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_THAT(result.SyslogMessages(), Contains(HasSubstr(c.message)));
    }
}

// "/bin/cp" of the appliance, standing in for a copy into the backup that
// goes wrong: while kBadCopies holds a number above 0, each copy of the
// kernel into "velab@ckup" has a byte changed, and the number goes down.
// Every other copy is the real program's.
constexpr const char kBadCopies[] = "/run/bad-backup-copies";

void CorruptKernelCopiesIntoTheBackup(Sandbox &sandbox)
{
    sandbox.AddSetupHook(WrapProgram(
        "/bin/cp", std::string("n=$(cat ") + kBadCopies + " 2>/dev/null) || exit 0\n" +
                       "if [ \"$4\" = /volume1/velab@ckup/zImage ] && [ \"$n\" -gt 0 ]; then\n"
                       "  printf X | /bin/dd of=\"$4\" bs=1 seek=10 conv=notrunc 2>/dev/null\n"
                       "  echo $((n - 1)) > " + kBadCopies + "\n"
                       "fi\n"));
}

// Each saved copy is read back against the partition's file, both as their
// devices hold them, before the backup is marked: a copy that never agrees
// leaves the backup unmarked and stops the update, one that agrees once
// made again is the backup.
TEST_P(BootImagesTest, ABackupIsMarkedOnlyOnceEachCopyReadsBackAsThePartitionsFile)
{
    struct Case {
        const char *name;
        int cBadCopies;
        int result;
    };
    const Case kCases[] = {
        {"every copy goes wrong", 100, -1},
        {"the first copy goes wrong", 1, 0},
    };
    CorruptKernelCopiesIntoTheBackup(sandbox_);
    LayOut(FullPackage(MakePackageList().text), OldPartition());
    Device device = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const int cBadCopies = c.cBadCopies;
        RunResult result = RunMounted([device, cBadCopies] {
            std::filesystem::remove_all(kBackupDir);
            std::ofstream(kBadCopies) << cBadCopies << "\n";
            std::vector<PATCH_INFO> rows = BootRows();
            const int rc = VELABootInitPatch(rows.data(), kBootPatchRows) == 0
                               ? VELABootBackupPatch(rows.data(), kBootPatchRows)
                               : 100;
            UnmountPartition(device);
            return rc;
        });

        EXPECT_EQ(result.exitStatus, c.result & 0xff) << result.err;
        EXPECT_THAT(result.SyslogMessages(),
                    Contains(HasSubstr("the copy of /tmp/bootmnt/zImage in /volume1/velab@ckup differs from it")));
        EXPECT_EQ(sandbox_.ReadFile(std::string(kBackupDir) + "/.package").has_value(), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(Read(std::string(kBackupDir) + "/zImage"), kOldKernel);
        }
    }
}

// A worn medium turns read-only: refused before anything is saved. A
// partition without room for the test write is no worn one, since the
// install writes over images that give their room back first; a sound one
// passes. Neither keeps the test's file.
TEST_P(BootImagesTest, TheWriteCheckRefusesOnlyAPartitionThatCannotTakeWrites)
{
    enum class State { Sound, Full, ReadOnly };
    struct Case {
        const char *name;
        State state;
        int result;
        const char *message;
    };
    const std::string device = GetParam() == Device::UsbBoot ? "/dev/velaboot2" : "/dev/sda4";
    const Case kCases[] = {
        {"sound", State::Sound, 0, ""},
        {"full", State::Full, 0, "no room for a test write on the boot partition"},
        {"read-only", State::ReadOnly, -1, "is mounted read-only on [/tmp/bootmnt]"},
    };
    LayOut(FullPackage(MakePackageList().text), OldPartition());
    Device model = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const State state = c.state;
        RunResult result = RunMounted([model, device, state] {
            unlink("/tmp/bootmnt/filler");
            if (state == State::Full) {
                std::ofstream filler("/tmp/bootmnt/filler", std::ios::binary);
                const std::string chunk(4096, 'F');
                while (filler.write(chunk.data(), std::streamsize(chunk.size())) && filler.flush()) {
                }
            }
            if (state == State::ReadOnly && mount(nullptr, kMount, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return 100;
            }
            const int rc = UPDTCheckBootPartitionWritable(device.c_str(), kMount);
            Report(std::filesystem::exists("/tmp/bootmnt/.write@test") ? "left" : "gone");
            if (state == State::ReadOnly) {
                (void)mount(nullptr, kMount, nullptr, MS_REMOUNT, nullptr);
            }
            unlink("/tmp/bootmnt/filler");
            UnmountPartition(model);
            return rc;
        });

        EXPECT_EQ(result.exitStatus, c.result & 0xff) << result.err;
        EXPECT_THAT(ReportLines(), ::testing::ElementsAre("gone"));
        if (*c.message != '\0') {
            EXPECT_THAT(result.SyslogMessages(), Contains(HasSubstr(c.message)));
        }
    }
}

// What stands at the backup's name that is no directory, and what stands
// in a backup never marked complete that is no regular file, is removed
// before anything is copied: never written through, never waited on. Each
// case on a volume of its own.
TEST_P(BootImagesTest, WhatStandsInTheBackupsWayIsRemovedNeverFollowed)
{
    const std::string victim = "/victim/zImage";
    const char *const kVolumes[] = {"/vol-link", "/vol-file", "/vol-inner-link", "/vol-fifo"};
    LayOut(FullPackage(MakePackageList().text), OldPartition());
    sandbox_.AddFile(victim, "not the updater's\n");
    sandbox_.AddDir("/vol-link").AddSymlink("/victim", "/vol-link/velab@ckup");
    sandbox_.AddFile("/vol-file/velab@ckup", "in the way\n");
    sandbox_.AddSymlink(victim, "/vol-inner-link/velab@ckup/zImage");
    sandbox_.AddDir("/vol-fifo/velab@ckup");
    sandbox_.AddSetupHook(
        [](SetupContext &context) { context.MakeNode("/vol-fifo/velab@ckup/rd.gz", S_IFIFO | 0644, 0); });
    Device device = GetParam();
    for (const char *szVolume : kVolumes) {
        SCOPED_TRACE(szVolume);
        const std::string volume = szVolume;
        RunResult result = RunMounted([device, volume] {
            snprintf(gszVolume, sizeof(gszVolume), "%s", volume.c_str());
            std::vector<PATCH_INFO> rows = BootRows();
            int rc = VELABootInitPatch(rows.data(), kBootPatchRows) == 0 ? VELABootBackupPatch(rows.data(), kBootPatchRows)
                                                                        : 1;
            UnmountPartition(device);
            return rc;
        });

        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(Read(victim), "not the updater's\n");
        EXPECT_EQ(Read(volume + "/velab@ckup/zImage"), kOldKernel);
        EXPECT_EQ(Read(volume + "/velab@ckup/rd.gz"), kOldRamdisk);
    }
}

TEST_P(BootImagesTest, ARequiredImageNewOnThePartitionNeedsNoBackupAndIsRemovedByTheRestore)
{
    LayOut(FullPackage(MakePackageList().text), {{"zImage", kOldKernel}});

    RunResult result = RunMounted([] {
        std::vector<PATCH_INFO> rows = BootRows();
        if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0 || VELABootBackupPatch(rows.data(), kBootPatchRows) != 0) {
            return 1;
        }
        if (VELABootInstallPatch(rows.data(), kBootPatchRows, 0) != 0) {
            return 2;
        }
        return VELABootRestorePatch(rows.data(), kBootPatchRows) == 0 ? 0 : 3;
    });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Read("/tmp/bootmnt/zImage"), kOldKernel);
    EXPECT_FALSE(sandbox_.ReadFile("/tmp/bootmnt/rd.gz").has_value());
    EXPECT_FALSE(sandbox_.ReadFile("/tmp/bootmnt/checksum.vela").has_value()) << "the partition had no list";
}

TEST_P(BootImagesTest, ASmallUpdateCopiesTheImagesAndKeepsTheChecksumList)
{
    Files partition = OldPartition();
    LayOut(FullPackage(MakePackageList().text), partition);
    Device device = GetParam();

    RunResult result = RunMounted([device] { return UpdateOnce(device, 1); });

    // The kept list describes the old images, so it no longer verifies.
    EXPECT_EQ(result.exitStatus, 5) << result.err;
    EXPECT_EQ(Read("/tmp/bootmnt/zImage"), kNewKernel);
    EXPECT_EQ(Read("/tmp/bootmnt/rd.gz"), kNewRamdisk);
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vela"), partition.back().second);
    EXPECT_THAT(result.SyslogMessages(), Not(Contains(HasSubstr("checksum generated by"))));
}

// Every line is gathered before the first image is copied: the partition
// keeps all its old images, not only the one that has no line.
TEST_P(BootImagesTest, AnImageWithoutItsExactChecksumLineIsNotInstalled)
{
    // The package's list holds "vendor.bak" but no "vendor" line.
    LayOut(FullPackage(MakePackageList(false).text), OldPartition());

    RunResult result = RunMounted([] {
        std::vector<PATCH_INFO> rows = BootRows();
        if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0) {
            return 1;
        }
        return VELABootInstallPatch(rows.data(), kBootPatchRows, 0) == -1 ? 0 : 2;
    });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.SyslogMessages(), Contains(HasSubstr("Fail to get checksum. [checksum.vela: vendor]")));
    EXPECT_FALSE(sandbox_.ReadFile("/tmp/bootmnt/vendor").has_value());
    EXPECT_EQ(Read("/tmp/bootmnt/zImage"), kOldKernel);
    EXPECT_EQ(Read("/tmp/bootmnt/rd.gz"), kOldRamdisk);
}

// A list is read in pieces of 512 bytes, each a line, up to its trailer:
// the lines placed on the partition are those pieces, the ones the check
// of the images read, so the partition's list verifies as the package's
// did and vouches for nothing the check did not see.
TEST_P(BootImagesTest, TheInstallPlacesTheLinesAsTheCheckReadsThem)
{
    const PackageList lines = MakePackageList();
    // The kernel's line, without its newline, run out to 511 characters.
    std::string longKernel = lines.kernel.substr(0, lines.kernel.size() - 1);
    longKernel.resize(511, ' ');
    struct Case {
        const char *name;
        std::string list;
        int exitStatus;       // of UpdateOnce
        std::string placed;   // the partition's list afterwards
    };
    const Files old = OldPartition();
    const Case kCases[] = {
        {"the ramdisk's line in the second piece of the kernel's", longKernel + lines.ramdisk + lines.vendor, 0,
         longKernel + lines.ramdisk + lines.vendor},
        {"a trailer in the second piece of the kernel's line hides the lines below it",
         longKernel + TrailerFor(lines.kernel) + lines.ramdisk + lines.vendor, 3, old.back().second},
    };
    LayOut(FullPackage(lines.text), old);
    Device device = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string list = c.list;
        RunResult result = RunMounted([device, list, old] {
            std::ofstream(std::string(kPackageDir) + "/checksum.vela", std::ios::trunc) << list;
            for (const auto &[name, content] : old) {
                std::ofstream(std::string(kMount) + "/" + name, std::ios::trunc) << content;
            }
            const int rc = UpdateOnce(device, 0);
            std::ofstream(kReportPath) << std::ifstream(std::string(kMount) + "/checksum.vela").rdbuf();
            UnmountPartition(device);
            return rc;
        });

        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        EXPECT_EQ(Read(kReportPath), c.placed);
    }
}

TEST_P(BootImagesTest, RepeatedInstallsGatherOneSetOfLinesInAFreshWorkFile)
{
    PackageList list = MakePackageList();
    LayOut(FullPackage(list.text), OldPartition());
    // A link planted at the name the work file once had is neither written
    // through nor in the way.
    sandbox_.AddFile("/etc/victim", "untouched\n");
    sandbox_.AddSymlink("/etc/victim", kTmpList);

    RunResult result = RunMounted([] {
        std::vector<PATCH_INFO> rows = BootRows();
        if (VELABootInitPatch(rows.data(), kBootPatchRows) != 0) {
            return 1;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (VELABootInstallPatch(rows.data(), kBootPatchRows, 0) != 0) {
                return 2 + attempt;
            }
        }
        struct stat st;
        return lstat(kTmpList, &st) == 0 && S_ISLNK(st.st_mode) ? 0 : 4;
    });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::string lines = list.kernel + list.ramdisk + list.vendor;
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vela"), lines);
    EXPECT_EQ(Read("/etc/victim"), "untouched\n");
    for (const auto &entry : std::filesystem::directory_iterator(sandbox_.HostPath("/tmp"))) {
        EXPECT_TRUE(entry.path() == sandbox_.HostPath(kTmpList) ||
                    !entry.path().filename().string().starts_with("checksum.vela"))
            << entry.path() << " left behind";
    }
}

TEST_P(BootImagesTest, AnUnreadableVersionRecordStopsTheInstallWithItsResultCode)
{
    struct Case {
        const char *removed;
        int result;
        const char *message;
    };
    const Case kCases[] = {
        {"/upd@te/VERSION", 7, "Failed to get patch (/upd@te) info"},
        {"/etc.defaults/VERSION", 6, "Failed to get sys (/) info"},
    };
    LayOut(FullPackage(MakePackageList().text), OldPartition());
    Device device = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.removed);
        std::string removed = c.removed;
        RunResult result = RunMounted([device, removed] {
            unlink(removed.c_str());
            std::vector<PATCH_INFO> rows = BootRows();
            int rc = VELABootInitPatch(rows.data(), kBootPatchRows) == 0
                         ? VELABootInstallPatch(rows.data(), kBootPatchRows, 0)
                         : 100;
            UnmountPartition(device);
            return rc;
        });

        EXPECT_EQ(result.exitStatus, c.result);
        EXPECT_THAT(result.SyslogMessages(), Contains(HasSubstr(c.message)));
        EXPECT_THAT(result.SyslogMessages(), Not(Contains(HasSubstr("is being copied"))));
    }
}

INSTANTIATE_TEST_SUITE_P(Partitions, BootImagesTest, ::testing::Values(Device::UsbBoot, Device::Emmc),
                         [](const ::testing::TestParamInfo<Device> &info) {
                             return info.param == Device::UsbBoot ? std::string("UsbBootDevice")
                                                                  : std::string("EmmcBootPartition");
                         });

}  // namespace
}  // namespace vela::appliance
