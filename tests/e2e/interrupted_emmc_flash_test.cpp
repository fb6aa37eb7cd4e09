// Update runs on the eMMC model (the boot partition's images first, then
// the MTD flash) stopped halfway through the MTD flash, by a kill or a
// power cut at one of its changes, and then run again with the same
// package, cleanly or failing at a write of the flash. The appliance must
// end with the package's images on the boot partition and the flash (exit
// 0) or with both exactly as they were before the first run (non-zero
// exit), never a mix of the two.
//
// CI runs a sample of the stop points; VELA_SWEEP=full runs every point and
// prints each case (scripts/sweep.sh).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "appliance/block_devices.h"
#include "appliance/checksum_list.h"
#include "appliance/volumes.h"
#include "updater/flash/flash_fixture.h"

namespace vela::test {
namespace {

using appliance::Ext2Device;
using appliance::FaultKind;
using appliance::Sandbox;
using appliance::Storage;
using Files = std::map<std::string, std::string>;

constexpr uint32_t kBlock = 0x4000;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char kVolume[] = "/volume1";
constexpr const char kLookMount[] = "/tmp/look";
constexpr const char kFlashBackupDir[] = "/upd@te/b@ckup";
constexpr const char kSettings[] =
    "supportraid=\"no\"\nos_name=\"KVR\"\nunique=\"kvr_armada\"\nsupport_emmc_boot=\"yes\"\n";
constexpr const char kSystemVersion[] =
    "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"4\"\nbuildnumber=\"7000\"\nproductversion=\"5.2\"\n";
constexpr const char kPackageVersion[] =
    "unique=\"kvr_armada\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"1\"\nproductversion=\"6.0\"\n"
    "buildnumber=\"7300\"\nextractsize=\"4096\"\npackageextractsize=\"1024\"\n"
    "indexdbextractsize=\"10\"\nvelahdpackimgextractsize=\"10\"\n";

const std::string kOldKernel = "kernel on the partition\n";
const std::string kOldRamdisk = "ramdisk on the partition\n";
const std::string kNewBootLoader = Image(2 * kBlock + 77, 11);
const std::string kNewKernel = Image(5 * kBlock + 123, 7);
const std::string kNewRamdisk = Image(6 * kBlock + 1, 8);

// The lists of the partition and of the package, made once: each list
// samples afresh, and every appliance must start from the same bytes.
struct Lists {
    std::string partition = appliance::BuildChecksumList({{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}});
    std::string package = appliance::BuildChecksumList({{"zImage", kNewKernel}, {"rd.gz", kNewRamdisk}});
};

const Lists &TheLists()
{
    static const Lists lists;
    return lists;
}

// RedBoot 4 blocks, zImage 8, rd.gz 8, one block each for the fixed
// partitions, 2 spare; every partition holds data of its own, so a byte
// restored wrong shows.
FlashLayout OldFlash()
{
    FlashLayout layout = appliance::SixPartitionLayout(kBlock, {4, 8, 8, 1, 1, 1}, 2);
    for (size_t i = 0; i < layout.directory.size(); ++i) {
        FisRecord &record = layout.directory[i];
        record.dataLength = record.size - 100;
        if (record.name != "FIS Directory") {
            layout.contents.push_back({record.flashBase, Bytes(Image(record.dataLength, uint8_t(40 + i)))});
        }
    }
    return layout;
}

// One eMMC appliance: the old images on its boot partition and its flash,
// and an unpacked package with a new boot loader, kernel and ramdisk.
class EmmcAppliance {
public:
    EmmcAppliance() : flash_(std::make_unique<NorFlash>(OldFlash())), partition_(appliance::kEmmcBootPartition)
    {
        sandbox_.AddStandardDevices();
        sandbox_.InstallProgram(VELA_UPDATER_PATH, appliance::kUpdaterPath);
        NorFlash *pFlash = flash_.get();
        sandbox_.AddSetupHook([pFlash](appliance::SetupContext &context) {
            if (appliance::MountFlashInto(context.root(), *pFlash) < 0) {
                throw std::runtime_error("cannot serve the flash");
            }
        });
        appliance::InstallCksum(sandbox_);
        sandbox_.SetEtcDefault("velainfo.conf", kSettings);
        sandbox_.SetEtcDefault("VERSION", kSystemVersion);
        sandbox_.SetKernelFlag("vela_dyn_module", "0\n");
        sandbox_.AddDir(kPackageDir);
        AddPackageFile("VERSION", kPackageVersion);
        AddPackageFile("RedBoot.msys", kNewBootLoader);
        AddPackageFile("zImage", kNewKernel);
        AddPackageFile("rd.bin", kNewRamdisk);
        AddPackageFile("checksum.vela", TheLists().package);
        partition_.AddFile("zImage", kOldKernel).AddFile("rd.gz", kOldRamdisk);
        partition_.AddFile("checksum.vela", TheLists().partition);
        storage_.AddPartition({"sda", 1, 63, 4000000, 0x83}).AddPartition({"sda", 3, 8000000, 1000000, 0xfd});
        storage_.AddVolume(kVolume, 64 * kMiB);
        if (!storage_.Attach(sandbox_) || !partition_.Attach(sandbox_) || !sandbox_.Start()) {
            throw std::runtime_error("cannot build the appliance: " + storage_.error() + partition_.error() +
                                     sandbox_.error());
        }
        flashBefore_ = flash_->Dump();
        partitionBefore_ = Partition();
    }

    RunResult Run() { return sandbox_.Run({appliance::kUpdaterPath}); }

    // The boot partition's files, as the next boot would find them.
    Files Partition()
    {
        Files files;
        const std::string device = partition_.node();
        const RunResult mounted = sandbox_.RunFunction([device] {
            mkdir(kLookMount, 0755);
            return mount(device.c_str(), kLookMount, "ext2", MS_RDONLY, nullptr) == 0 ? 0 : 1;
        });
        if (mounted.exitStatus != 0) {
            files["<not mountable>"] = "";
            return files;
        }
        for (const auto &entry : std::filesystem::directory_iterator(sandbox_.HostPath(kLookMount))) {
            const std::string name = entry.path().filename();
            if (name != "lost+found") {
                files[name] = sandbox_.ReadFile(std::string(kLookMount) + "/" + name).value_or("<unreadable>");
            }
        }
        sandbox_.RunFunction([] { return umount(kLookMount); });
        return files;
    }

    bool FlashBackupLeft() { return sandbox_.ReadFile(std::string(kFlashBackupDir) + "/complete").has_value(); }

    NorFlash &flash() { return *flash_; }
    const FlashSnapshot &flashBefore() const { return flashBefore_; }
    const Files &partitionBefore() const { return partitionBefore_; }

private:
    void AddPackageFile(const std::string &name, const std::string &content)
    {
        sandbox_.AddFile(std::string(kPackageDir) + "/" + name, content);
    }

    std::unique_ptr<NorFlash> flash_;
    Sandbox sandbox_;
    Storage storage_;
    Ext2Device partition_;
    FlashSnapshot flashBefore_;
    Files partitionBefore_;
};

std::string Describe(const Files &files)
{
    std::string text;
    for (const auto &[name, content] : files) {
        text += name + "(" + std::to_string(content.size()) + ") ";
    }
    return text;
}

std::string DescribeStop(const std::vector<FlashLogEntry> &log)
{
    for (const FlashLogEntry &e : log) {
        if (e.faulted) {
            return std::string(appliance::FlashOpName(e.op)) + " mtd" + std::to_string(e.device);
        }
    }
    return "no change";
}

// What an update that nothing stopped leaves.
struct NewState {
    Files partition;
    FlashSnapshot flash;
    uint32_t cChanges = 0;
    int lastWrittenDevice = -1;  // the MTD device the run wrote last
};

struct SCENARIO {
    const char *szName;
    bool fPowerCut;
    bool fSecondRunFailsAtAWrite;
};

void PrintTo(const SCENARIO &s, std::ostream *os)
{
    *os << s.szName;
}

struct Outcome {
    bool fCorrect = false;
    std::string text;
};

class InterruptedEmmcFlashTest : public appliance::ApplianceTest, public ::testing::WithParamInterface<SCENARIO> {
protected:
    static bool FullSweep()
    {
        const char *szSweep = getenv("VELA_SWEEP");
        return szSweep != nullptr && std::string(szSweep) == "full";
    }

    // Every point, or the first and the last and a spread between.
    static std::vector<uint32_t> Points(uint32_t cChanges)
    {
        std::set<uint32_t> points;
        if (FullSweep()) {
            for (uint32_t n = 1; n <= cChanges; ++n) {
                points.insert(n);
            }
        } else {
            constexpr uint32_t kSpread = 4;
            for (uint32_t i = 0; i <= kSpread; ++i) {
                points.insert(1 + (cChanges - 1) * i / kSpread);
            }
        }
        return {points.begin(), points.end()};
    }

    static NewState Reference()
    {
        EmmcAppliance appliance;
        const RunResult clean = appliance.Run();
        EXPECT_EQ(clean.exitStatus, 0) << clean.err;
        NewState fresh;
        fresh.partition = appliance.Partition();
        fresh.flash = appliance.flash().Dump();
        EXPECT_NE(fresh.partition, appliance.partitionBefore());
        EXPECT_NE(DescribeDifference(appliance.flashBefore(), fresh.flash), "");
        fresh.cChanges = appliance.flash().ChangeCount();
        for (const FlashLogEntry &e : appliance.flash().Log()) {
            if (e.op == FlashOp::Write) {
                fresh.lastWrittenDevice = e.device;
            }
        }
        return fresh;
    }

    // Stops a first run at its change `point` of the flash, runs the
    // package again and judges where the boot partition and the flash
    // ended.
    static Outcome StopAndRunAgain(const SCENARIO &s, uint32_t point, const NewState &fresh)
    {
        EmmcAppliance appliance;
        NorFlash &flash = appliance.flash();
        flash.ArmStop({.change = point, .powerCut = s.fPowerCut, .survivor = getpid(), .seed = point});
        const RunResult first = appliance.Run();
        std::ostringstream text;
        text << s.szName << " stop at change " << point << " (" << DescribeStop(flash.Log()) << "): ";
        if (!flash.StopFired() || first.termSignal != SIGKILL) {
            text << "the first run was not stopped (exit " << first.exitStatus << ")";
            return {false, text.str()};
        }
        flash.DisarmStop();
        flash.ResetLog();
        if (s.fSecondRunFailsAtAWrite) {
            for (uint32_t call = 1; call <= uint32_t(kWriteAttempts); ++call) {
                flash.AddFault(
                    {.device = fresh.lastWrittenDevice, .op = FlashOp::Write, .call = call, .kind = FaultKind::Errno});
            }
        }
        const RunResult second = appliance.Run();
        flash.ClearFaults();
        const FlashSnapshot after = flash.Dump();
        const Files partition = appliance.Partition();
        const bool fBackupLeft = appliance.FlashBackupLeft();
        text << "second run exit " << second.exitStatus << ": ";
        if (second.exitStatus == 0 && partition == fresh.partition && after == fresh.flash && !fBackupLeft) {
            text << "correct (new images)";
            return {true, text.str()};
        }
        if (second.exitStatus != 0 && second.exitStatus != 255 && partition == appliance.partitionBefore() &&
            after == appliance.flashBefore() && !fBackupLeft) {
            text << "correct (as before)";
            return {true, text.str()};
        }
        text << "WRONG; the boot partition holds " << Describe(partition)
             << (partition == fresh.partition          ? "(new)"
                 : partition == appliance.partitionBefore() ? "(old)"
                                                            : "(neither)")
             << "; the flash against the old: " << DescribeDifference(appliance.flashBefore(), after)
             << "; against the new: " << DescribeDifference(fresh.flash, after) << (fBackupLeft ? "; b@ckup left" : "");
        return {false, text.str()};
    }
};

TEST_P(InterruptedEmmcFlashTest, RunAgainEndsWithTheNewImagesOrAllAsBefore)
{
    const SCENARIO &s = GetParam();
    const NewState fresh = Reference();
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(fresh.cChanges, 10u);
    ASSERT_GE(fresh.lastWrittenDevice, 0);

    size_t cCorrect = 0;
    size_t cWrong = 0;
    for (uint32_t point : Points(fresh.cChanges)) {
        const Outcome outcome = StopAndRunAgain(s, point, fresh);
        EXPECT_TRUE(outcome.fCorrect) << outcome.text;
        (outcome.fCorrect ? cCorrect : cWrong)++;
        if (FullSweep()) {
            std::cout << "case " << outcome.text << "\n";
        }
    }
    std::cout << "sweep " << s.szName << ": " << (cCorrect + cWrong) << " cases of " << fresh.cChanges
              << " changes, " << cCorrect << " correct, " << cWrong << " wrong" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Sweep, InterruptedEmmcFlashTest,
                         ::testing::Values(SCENARIO{"EmmcKill", false, false},
                                           SCENARIO{"EmmcKillThenWriteFails", false, true},
                                           SCENARIO{"EmmcPowerCut", true, false},
                                           SCENARIO{"EmmcPowerCutThenWriteFails", true, true}),
                         [](const auto &info) { return std::string(info.param.szName); });

}  // namespace
}  // namespace vela::test
