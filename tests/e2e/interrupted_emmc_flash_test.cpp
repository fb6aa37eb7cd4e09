// Update runs on the eMMC model (the boot partition's images first, then
// the MTD flash) stopped halfway through the MTD flash, by a kill or a
// power cut at one of its changes, and then run again with the same
// package, or followed by another package unpacked into the same directory,
// cleanly or failing at a write of the flash. The appliance must end with
// the images of the package run last on the boot partition and the flash
// (exit 0) or with both exactly as they were before the first run (non-zero
// exit), never a mix of the two.
//
// CI runs a sample of the stop points; VELA_SWEEP=full runs every point and
// prints each case (scripts/sweep.sh).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance/block_devices.h"
#include "appliance/volumes.h"
#include "e2e/sweep_support.h"
#include "updater/flash/flash_fixture.h"

namespace vela::test {
namespace {

using appliance::Ext2Device;
using appliance::Sandbox;
using appliance::Storage;

constexpr uint32_t kBlock = 0x4000;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char kVolume[] = "/volume1";

const std::string kNewBootLoader = Image(2 * kBlock + 77, 11);
const std::string kNewKernel = Image(5 * kBlock + 123, 7);
const std::string kNewRamdisk = Image(6 * kBlock + 1, 8);

// One eMMC appliance: the old images on its boot partition and its flash,
// and an unpacked package with a new boot loader, kernel and ramdisk.
class EmmcAppliance {
public:
    EmmcAppliance()
        : flash_(std::make_unique<NorFlash>(SeededFlash(kBlock))), partition_(appliance::kEmmcBootPartition)
    {
        sandbox_.AddStandardDevices();
        sandbox_.InstallProgram(VELA_UPDATER_PATH, appliance::kUpdaterPath);
        sandbox_.AddSetupHook(appliance::ServeFlashHook(*flash_));
        appliance::InstallCksum(sandbox_);
        sandbox_.SetEtcDefault("velainfo.conf", std::string(kSettings) + "support_emmc_boot=\"yes\"\n");
        sandbox_.SetEtcDefault("VERSION", kSystemVersion);
        sandbox_.SetKernelFlag("vela_dyn_module", "0\n");
        sandbox_.AddDir(kPackageDir);
        AddPackageFile("VERSION", kPackageVersion);
        AddPackageFile("RedBoot.msys", kNewBootLoader);
        LayOutBootImages(partition_, sandbox_, kNewKernel, kNewRamdisk);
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

    // Another package, with another kernel and ramdisk and no boot loader,
    // where the first one was.
    bool UnpackOther()
    {
        return UnpackPackage(sandbox_, kPackageVersion, BootImageFiles(kOtherKernel, kOtherRamdisk));
    }

    // The boot partition's files, as the next boot would find them.
    Files Partition() { return ReadBootPartition(sandbox_, partition_.node()); }

    Sandbox &sandbox() { return sandbox_; }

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
    bool fOtherPackage = false;  // the second run is another package's
};

void PrintTo(const SCENARIO &s, std::ostream *os)
{
    *os << s.szName;
}

class InterruptedEmmcFlashTest : public appliance::ApplianceTest, public ::testing::WithParamInterface<SCENARIO> {
protected:
    // fOtherPackage: that package's run, unpacked over the first one.
    static NewState Reference(bool fOtherPackage = false)
    {
        EmmcAppliance appliance;
        EXPECT_TRUE(!fOtherPackage || appliance.UnpackOther());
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
    // package again (or the other one) and judges where the boot partition
    // and the flash ended.
    static Outcome StopAndRunAgain(const SCENARIO &s, uint32_t point, const NewState &fresh)
    {
        EmmcAppliance appliance;
        NorFlash &flash = appliance.flash();
        std::ostringstream text;
        if (!StopFirstRun(flash, [&] { return appliance.Run(); }, s.szName, point, s.fPowerCut,
                          s.fSecondRunFailsAtAWrite ? fresh.lastWrittenDevice : -1, &text)) {
            return {false, text.str()};
        }
        if (s.fOtherPackage && !appliance.UnpackOther()) {
            text << "the other package could not be unpacked";
            return {false, text.str()};
        }
        const RunResult second = appliance.Run();
        flash.ClearFaults();
        const FlashSnapshot after = flash.Dump();
        const Files partition = appliance.Partition();
        // Of the flash or the boot partition.
        const bool fBackupLeft = BackupPending(appliance.sandbox());
        text << "second run exit " << second.exitStatus << ": ";
        // The flash changes came after its copies were complete: whichever
        // package runs next must go on from them.
        if (s.fOtherPackage && CopiedTheFlash(second)) {
            text << "WRONG; the flash was copied again";
            return {false, text.str()};
        }
        if (second.exitStatus == 0 && partition == fresh.partition && after == fresh.flash && !fBackupLeft) {
            text << "correct (new images)";
            return {true, text.str()};
        }
        if (FailedCleanly(second) && partition == appliance.partitionBefore() &&
            after == appliance.flashBefore() && !fBackupLeft) {
            text << "correct (as before)";
            return {true, text.str()};
        }
        text << "WRONG; the boot partition holds " << Describe(partition)
             << (partition == fresh.partition          ? "(new)"
                 : partition == appliance.partitionBefore() ? "(old)"
                                                            : "(neither)")
             << "; the flash against the old: " << DescribeDifference(appliance.flashBefore(), after)
             << "; against the new: " << DescribeDifference(fresh.flash, after) << (fBackupLeft ? "; backup left" : "");
        return {false, text.str()};
    }
};

TEST_P(InterruptedEmmcFlashTest, RunAgainEndsWithTheNewImagesOrAllAsBefore)
{
    const SCENARIO &s = GetParam();
    // The stop points are the first run's changes; the state to reach is
    // the second run's, on the old appliance.
    const NewState first = Reference();
    const NewState fresh = s.fOtherPackage ? Reference(true) : first;
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(first.cChanges, 10u);
    ASSERT_GE(fresh.lastWrittenDevice, 0);

    SweepStopPoints(s.szName, first.cChanges, [&](uint32_t point) { return StopAndRunAgain(s, point, fresh); });
}

INSTANTIATE_TEST_SUITE_P(Sweep, InterruptedEmmcFlashTest,
                         ::testing::Values(SCENARIO{"EmmcKill", false, false},
                                           SCENARIO{"EmmcKillThenWriteFails", false, true},
                                           SCENARIO{"EmmcPowerCut", true, false},
                                           SCENARIO{"EmmcPowerCutThenWriteFails", true, true},
                                           SCENARIO{"EmmcKillThenOtherPackage", false, false, true},
                                           SCENARIO{"EmmcKillThenOtherPackageWriteFails", false, true, true},
                                           SCENARIO{"EmmcPowerCutThenOtherPackage", true, false, true},
                                           SCENARIO{"EmmcPowerCutThenOtherPackageWriteFails", true, true, true}),
                         [](const auto &info) { return std::string(info.param.szName); });

// The change at which a run of the package starts writing the boot
// loader's partition (erased by then), counted from its first change.
uint32_t FirstBootLoaderWrite()
{
    EmmcAppliance appliance;
    const RunResult clean = appliance.Run();
    EXPECT_EQ(clean.exitStatus, 0) << clean.err;
    uint32_t cChanges = 0;
    for (const FlashLogEntry &e : appliance.flash().Log()) {
        if (e.op == FlashOp::Place || e.op == FlashOp::Erase || e.op == FlashOp::Write || e.op == FlashOp::SetEntry) {
            ++cChanges;
            if (e.op == FlashOp::Write && e.device == 0) {
                return cChanges;
            }
        }
    }
    return 0;
}

class LateRefusalTest : public appliance::ApplianceTest, public ::testing::WithParamInterface<bool> {};

// A run stopped with the boot loader's partition erased; another package,
// without a boot loader, finds that partition cannot be put back from the
// copies it takes over, after it wrote the eMMC boot partition. An update
// run puts the boot partition back first and only then says it did not
// start; a group update has nothing to put it back from and says nothing of
// the kind.
TEST_P(LateRefusalTest, NotStartedIsSaidOnlyOnceTheBootPartitionIsBack)
{
    const bool fGroupUpdate = GetParam();
    const uint32_t point = FirstBootLoaderWrite();
    ASSERT_GT(point, 0u);
    EmmcAppliance appliance;
    NorFlash &flash = appliance.flash();
    std::ostringstream text;
    ASSERT_TRUE(StopFirstRun(flash, [&] { return appliance.Run(); }, "boot loader", point, false, -1, &text))
        << text.str();
    ASSERT_TRUE(appliance.UnpackOther());
    for (uint32_t call = 1; call <= 16; ++call) {
        flash.AddFault({.device = 0, .op = FlashOp::Write, .call = call, .kind = appliance::FaultKind::Errno});
    }
    std::vector<std::string> argv = {appliance::kUpdaterPath};
    if (fGroupUpdate) {
        argv.push_back("-g");
    }

    const RunResult r = appliance.sandbox().Run(argv);

    EXPECT_EQ(r.exitStatus, 15) << r.err;
    EXPECT_TRUE(r.updateLog.value_or("").find("Failed to accomplish the update! (errno = 15)") != std::string::npos);
    if (fGroupUpdate) {
        EXPECT_EQ(r.message.value_or("").find("was not started"), std::string::npos) << r.message.value_or("");
        const Files written = {{"zImage", kOtherKernel},
                               {"rd.gz", kOtherRamdisk},
                               {"checksum.vela", SampledList({{"zImage", kOtherKernel}, {"rd.gz", kOtherRamdisk}})}};
        EXPECT_EQ(appliance.Partition(), written) << "a group update keeps what it wrote";
        return;
    }
    EXPECT_EQ(r.message, "extramsg=\"The update was not started: the boot images saved by an interrupted update "
                         "could not be put back from /upd@te/b@ckup. Try the update again; if this message returns, "
                         "contact technical support.\"\n");
    EXPECT_EQ(appliance.Partition(), appliance.partitionBefore()) << Describe(appliance.Partition());
}

INSTANTIATE_TEST_SUITE_P(EmmcModel, LateRefusalTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "GroupUpdate" : "UpdateRun"); });

}  // namespace
}  // namespace vela::test
