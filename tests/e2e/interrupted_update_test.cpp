// Update runs on the MTD flash that are stopped halfway, by a kill or a
// power cut at a change of the flash, and then run again with the same
// package, or followed by another package unpacked into the same directory:
// the flash must end with the images and entries of the package run last
// (exit 0) or exactly as it was before the first run (non-zero exit), never
// in between, also when the first run was given one wrong read of a
// partition it copied. Also the way back when it cannot be trusted, and
// runs that fail before they change anything.
//
// CI runs a sample of the stop points; VELA_SWEEP=full runs every point and
// prints each case (scripts/sweep.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/checksum_list.h"
#include "appliance/volumes.h"
#include "e2e/sweep_support.h"
#include "updater/flash/flash_fixture.h"

namespace vela::test {
namespace {

using appliance::FaultKind;
using appliance::FlashStop;
using appliance::Sandbox;
using appliance::Storage;

constexpr uint32_t kBlock = 0x4000;
constexpr int kRamdiskDevice = 2;
constexpr const char kBackupDir[] = "/upd@te/b@ckup";

const std::string kNotTheUpdatersLine =
    "updater:# The update was not started: the backup at /upd@te/b@ckup was not made by this updater or cannot be "
    "read. If you copied it there, remove it and try again; otherwise contact technical support.";

// A new boot loader, kernel and ramdisk, each in its own partition.
const Package kStandardPackage = {{"RedBoot.msys", Image(2 * kBlock + 77, 11)},
                                  {"zImage", Image(5 * kBlock + 123, 7)},
                                  {"rd.bin", Image(6 * kBlock + 1, 8)}};
// A kernel three blocks larger than its partition: the boot loader gives
// one block and the ramdisk two, so zImage starts earlier and rd.gz later.
const Package kRelayoutPackage = {{"RedBoot.msys", Image(kBlock + 50, 11)},
                                  {"zImage", Image(10 * kBlock + 5, 7)},
                                  {"rd.bin", Image(4 * kBlock, 8)}};
// The packages unpacked over a stopped run of those. They carry no boot
// loader, so one that the stopped run wrote must go back even when they
// succeed, and they plan otherwise: after the standard package the ramdisk
// gives the kernel two blocks, after the re-layout nothing moves.
const Package kOtherRelayoutPackage = {{"zImage", kOtherKernel}, {"rd.bin", kOtherRamdisk}};
const Package kOtherStandardPackage = {{"zImage", Image(6 * kBlock + 7, 17)}, {"rd.bin", Image(7 * kBlock + 1, 18)}};
// The first read of the boot loader's partition, as the backup copies it,
// flips a bit. A package that does not write the boot loader leaves it to
// the copy: the run after a stopped one puts the partition back from it.
const std::vector<FlashFault> kBootLoaderMisread = {
    {.device = 0, .op = FlashOp::Read, .call = 1, .kind = FaultKind::CorruptRead, .offset = 5000, .mask = 0x20}};

// One appliance with the old flash and an unpacked package.
class Appliance {
public:
    Appliance(const FlashLayout &layout, const Package &package)
        : flash_(std::make_unique<NorFlash>(layout))
    {
        sandbox_.AddStandardDevices();
        sandbox_.InstallProgram(VELA_UPDATER_PATH, appliance::kUpdaterPath);
        sandbox_.AddSetupHook(appliance::ServeFlashHook(*flash_));
        sandbox_.AddDir(kPackageDir);
        AddModelSystem(sandbox_, storage_);
        sandbox_.SetEtcDefault("VERSION", kSystemVersion);
        sandbox_.SetKernelFlag("vela_dyn_module", "0\n");
        sandbox_.AddFile(std::string(kPackageDir) + "/VERSION", kPackageVersion);
        for (const auto &[file, bytes] : package) {
            sandbox_.AddFile(std::string(kPackageDir) + "/" + file, bytes);
        }
        if (!storage_.Attach(sandbox_)) {
            throw std::runtime_error("cannot attach the storage: " + storage_.error());
        }
        if (!sandbox_.Start()) {
            throw std::runtime_error("cannot build the appliance: " + sandbox_.error());
        }
        before_ = flash_->Dump();
    }

    RunResult Run() { return sandbox_.Run({appliance::kUpdaterPath}); }
    // Another package where this one was.
    bool Unpack(const Package &files) { return UnpackPackage(sandbox_, kPackageVersion, files); }
    NorFlash &flash() { return *flash_; }
    Sandbox &sandbox() { return sandbox_; }
    const FlashSnapshot &before() const { return before_; }

private:
    std::unique_ptr<NorFlash> flash_;
    Sandbox sandbox_;
    Storage storage_;
    FlashSnapshot before_;
};

bool Logged(const RunResult &result, const std::string &pattern)
{
    return FlashApplianceTest::LoggedLike(result, pattern);
}

struct SCENARIO {
    const char *szName;
    const Package *pPackage;
    bool fPowerCut;
    bool fSecondRunFailsAtAWrite;
    // Unpacked over the stopped run's package; none: that package again.
    const Package *pNext = nullptr;
    // For the first run only.
    std::vector<FlashFault> firstRunFaults = {};
};

void PrintTo(const SCENARIO &s, std::ostream *os)
{
    *os << s.szName;
}

class InterruptedUpdateTest : public appliance::ApplianceTest, public ::testing::WithParamInterface<SCENARIO> {
protected:
    // Stops a first run at its change `point`, runs the package again (or
    // the next one) and judges where the flash ended.
    Outcome StopAndRunAgain(const SCENARIO &s, uint32_t point, const FlashSnapshot &updated)
    {
        Appliance appliance(SeededFlash(kBlock), *s.pPackage);
        NorFlash &flash = appliance.flash();
        std::ostringstream text;
        if (!StopFirstRun(flash, [&] { return appliance.Run(); }, s.szName, point, s.fPowerCut,
                          s.fSecondRunFailsAtAWrite ? kRamdiskDevice : -1, &text, s.firstRunFaults)) {
            return {false, text.str()};
        }
        if (s.pNext != nullptr && !appliance.Unpack(*s.pNext)) {
            text << "the next package could not be unpacked";
            return {false, text.str()};
        }
        const RunResult second = appliance.Run();
        flash.ClearFaults();
        const FlashSnapshot after = flash.Dump();
        const bool fBackupLeft = appliance.sandbox().ReadFile(std::string(kBackupDir) + "/complete").has_value();
        text << "second run exit " << second.exitStatus << ": ";
        // Every change comes after the copies were marked complete: the
        // second run must keep them rather than copy the changed flash,
        // whichever package it runs.
        if (!Logged(second, std::string("updater:# keep ") + kBackupDir +
                                ": complete copies of the flash from an interrupted update") ||
            CopiedTheFlash(second)) {
            text << "WRONG; the copies of the first run were not kept";
            return {false, text.str()};
        }
        if (second.exitStatus == 0 && after == updated && !fBackupLeft) {
            text << "correct (new images)";
            return {true, text.str()};
        }
        if (FailedCleanly(second) && after == appliance.before() && !fBackupLeft) {
            text << "correct (as before)";
            return {true, text.str()};
        }
        text << "WRONG; against the old flash: " << DescribeDifference(appliance.before(), after)
             << "; against the new: " << DescribeDifference(updated, after) << (fBackupLeft ? "; b@ckup left" : "");
        return {false, text.str()};
    }
};

TEST_P(InterruptedUpdateTest, RunAgainEndsWithTheNewImagesOrTheOldFlash)
{
    const SCENARIO &s = GetParam();
    // The changes of an update that nothing stopped, and the flash after
    // one of the package run last, on the old flash.
    Appliance reference(SeededFlash(kBlock), *s.pPackage);
    const RunResult clean = reference.Run();
    ASSERT_EQ(clean.exitStatus, 0) << clean.err;
    const uint32_t cChanges = reference.flash().ChangeCount();
    FlashSnapshot updated = reference.flash().Dump();
    if (s.pNext != nullptr) {
        Appliance next(SeededFlash(kBlock), *s.pNext);
        const RunResult nextClean = next.Run();
        ASSERT_EQ(nextClean.exitStatus, 0) << nextClean.err;
        updated = next.flash().Dump();
    }
    ASSERT_NE(DescribeDifference(reference.before(), updated), "");
    ASSERT_GT(cChanges, 10u);

    SweepStopPoints(s.szName, cChanges, [&](uint32_t point) { return StopAndRunAgain(s, point, updated); });
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, InterruptedUpdateTest,
    ::testing::Values(SCENARIO{"StandardKill", &kStandardPackage, false, false},
                      SCENARIO{"StandardKillThenWriteFails", &kStandardPackage, false, true},
                      SCENARIO{"StandardPowerCut", &kStandardPackage, true, false},
                      SCENARIO{"StandardPowerCutThenWriteFails", &kStandardPackage, true, true},
                      SCENARIO{"RelayoutKill", &kRelayoutPackage, false, false},
                      SCENARIO{"RelayoutKillThenWriteFails", &kRelayoutPackage, false, true},
                      SCENARIO{"RelayoutPowerCut", &kRelayoutPackage, true, false},
                      SCENARIO{"RelayoutPowerCutThenWriteFails", &kRelayoutPackage, true, true},
                      SCENARIO{"StandardKillThenOtherPackage", &kStandardPackage, false, false, &kOtherRelayoutPackage},
                      SCENARIO{"StandardKillThenOtherPackageWriteFails", &kStandardPackage, false, true,
                               &kOtherRelayoutPackage},
                      SCENARIO{"StandardPowerCutThenOtherPackage", &kStandardPackage, true, false,
                               &kOtherRelayoutPackage},
                      SCENARIO{"StandardPowerCutThenOtherPackageWriteFails", &kStandardPackage, true, true,
                               &kOtherRelayoutPackage},
                      SCENARIO{"RelayoutKillThenOtherPackage", &kRelayoutPackage, false, false, &kOtherStandardPackage},
                      SCENARIO{"RelayoutKillThenOtherPackageWriteFails", &kRelayoutPackage, false, true,
                               &kOtherStandardPackage},
                      SCENARIO{"RelayoutPowerCutThenOtherPackage", &kRelayoutPackage, true, false,
                               &kOtherStandardPackage},
                      SCENARIO{"RelayoutPowerCutThenOtherPackageWriteFails", &kRelayoutPackage, true, true,
                               &kOtherStandardPackage},
                      SCENARIO{"BootLoaderMisreadKill", &kOtherStandardPackage, false, false, nullptr,
                               kBootLoaderMisread},
                      SCENARIO{"BootLoaderMisreadKillThenWriteFails", &kOtherStandardPackage, false, true, nullptr,
                               kBootLoaderMisread}),
    [](const auto &info) { return std::string(info.param.szName); });

class WayBackTest : public appliance::ApplianceTest {};

// Every write of zImage leaves one bit set: the writer fails, and so does
// the restore, which the read-back must see.
TEST_F(WayBackTest, RollbackThatCannotRestoreACellKeepsTheBackup)
{
    Appliance appliance(SeededFlash(kBlock), {{"zImage", Image(5 * kBlock + 123, 7)}});
    appliance.flash().AddFault(
        {.device = 1, .op = FlashOp::Write, .call = 0, .kind = FaultKind::StuckBit, .offset = 0, .mask = 0x01});

    const RunResult r = appliance.Run();

    EXPECT_EQ(r.exitStatus, 20) << r.err;
    EXPECT_TRUE(Logged(r, "updater:#(UPDTRollBack) Try to Restore [/dev/mtd1] 3 counts failed ..."));
    EXPECT_TRUE(Logged(r, "updater:# UPDTRollBack() fail"));
    EXPECT_TRUE(appliance.sandbox().ReadFile(std::string(kBackupDir) + "/mtd_zImage").has_value());
    EXPECT_TRUE(appliance.sandbox().ReadFile(std::string(kBackupDir) + "/complete").has_value());
    EXPECT_NE(DescribeDifference(appliance.before(), appliance.flash().Dump()), "");
}

// An archive on the volume that no run of this package moved there (an
// earlier package's, or one put there by hand) is no part of the package,
// though its list names the archive: a rollback removes it, and the
// package stays without it.
TEST_F(WayBackTest, RollbackRemovesAnArchiveNoRunOfThePackageMoved)
{
    const std::string archive = "a system archive\n";
    Appliance appliance(SeededFlash(kBlock),
                        {{"zImage", Image(5 * kBlock + 123, 7)},
                         {"checksum.vela", appliance::BuildChecksumList({{"hda1.tgz", archive}})}});
    ASSERT_EQ(appliance.sandbox().Run({"/bin/sh", "-c", "printf %s \"$0\" > /volume1/VelaUpgrade.tar.gz", archive}).exitStatus,
              0);
    for (uint32_t call = 1; call <= uint32_t(kWriteAttempts); ++call) {
        appliance.flash().AddFault({.device = 1, .op = FlashOp::Write, .call = call, .kind = FaultKind::Errno});
    }

    const RunResult r = appliance.Run();

    EXPECT_EQ(r.exitStatus, 20) << r.err;
    EXPECT_FALSE(appliance.sandbox().ReadFile(std::string(kPackageDir) + "/hda1.tgz").has_value());
    EXPECT_FALSE(appliance.sandbox().ReadFile("/volume1/VelaUpgrade.tar.gz").has_value());
    EXPECT_EQ(DescribeDifference(appliance.before(), appliance.flash().Dump()), "");
}

struct REFUSAL {
    const char *szName;
    Package package;
    int exitStatus;
    std::string line;  // "#": digits
    bool fOverlappingDirectory = false;
};

void PrintTo(const REFUSAL &c, std::ostream *os)
{
    *os << c.szName;
}

class RefusalTest : public appliance::ApplianceTest, public ::testing::WithParamInterface<REFUSAL> {};

// Refused before the first change: no erase, no write, nothing to roll back.
TEST_P(RefusalTest, LeavesTheFlashWithoutASingleChange)
{
    const REFUSAL &c = GetParam();
    FlashLayout layout = SeededFlash(kBlock);
    if (c.fOverlappingDirectory) {
        // As a directory rewrite stopped between two moved entries leaves it.
        layout.directory[2].flashBase -= kBlock;
        layout.windows = appliance::FlashWindows{};
        for (size_t i = 0; i < layout.directory.size(); ++i) {
            (*layout.windows)[i] = {SeededFlash(kBlock).directory[i].flashBase, layout.directory[i].size};
        }
    }
    Appliance appliance(layout, c.package);

    const RunResult r = appliance.Run();

    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_TRUE(Logged(r, c.line)) << c.line;
    EXPECT_EQ(FlashApplianceTest::ChangingOps(appliance.flash().Log()), 0u);
    EXPECT_EQ(DescribeDifference(appliance.before(), appliance.flash().Dump()), "");
    EXPECT_FALSE(Logged(r, "updater:# UPDTRollBack() fail"));
    EXPECT_FALSE(appliance.sandbox().ReadFile(std::string(kBackupDir) + "/complete").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheFirstChange, RefusalTest,
    ::testing::Values(REFUSAL{"EmptyImage", {{"zImage", ""}}, 19, "updater:#(UPDTDoPatch) image [/upd@te/zImage] is empty or not a file"},
                      REFUSAL{"FixedPartitionOutgrown",
                              {{"zImage", Image(5 * kBlock, 7)}, {"vendor", Image(2 * kBlock, 9)}},
                              19,
                              "ErrUPDTAdjustPartitionSize(#): negative balance"},
                      REFUSAL{"ImageDoesNotMatchItsChecksumLine",
                              {{"zImage", Image(kBlock, 7)},
                               {"checksum.vela", appliance::BuildChecksumList({{"zImage", Image(kBlock, 8)}})}},
                              19,
                              "updater:#(UPDTCheckPackageImages) image [zImage] does not match its line in "
                              "[/upd@te/checksum.vela]: 0x#"},
                      REFUSAL{"OverlappingDirectory",
                              {{"zImage", Image(5 * kBlock, 7)}},
                              19,
                              "UPDTInitPatchInfo(#): partitions [zImage] and [rd.gz] overlap",
                              true}),
    [](const auto &info) { return std::string(info.param.szName); });

struct LEFT_BACKUP {
    const char *szName;
    std::string mark;  // "" for none
    int exitStatus;
    std::string line;
    bool fBackupKept;
};

void PrintTo(const LEFT_BACKUP &c, std::ostream *os)
{
    *os << c.szName;
}

class LeftBackupTest : public appliance::ApplianceTest, public ::testing::WithParamInterface<LEFT_BACKUP> {};

// What a run does with a "b@ckup" it finds: copies never marked complete
// were made before any change and are made anew; a mark this updater did
// not write may stand on the only record of a flash a run left
// half-written: they are never replaced, and the user is told.
TEST_P(LeftBackupTest, IsMadeAnewOrKept)
{
    const LEFT_BACKUP &c = GetParam();
    const std::string kernel = Image(5 * kBlock + 123, 7);
    Appliance appliance(SeededFlash(kBlock), {{"zImage", kernel}});
    const std::string dir = appliance.sandbox().HostPath(kBackupDir);
    ASSERT_EQ(system(("mkdir -p '" + dir + "' && head -c 1000 /dev/urandom > '" + dir + "/mtd_zImage'").c_str()), 0);
    if (!c.mark.empty()) {
        ASSERT_EQ(system(("printf '" + c.mark + "' > '" + dir + "/complete'").c_str()), 0);
    }

    const RunResult r = appliance.Run();

    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_TRUE(Logged(r, c.line)) << c.line;
    EXPECT_EQ(appliance.sandbox().ReadFile(std::string(kBackupDir) + "/mtd_zImage").has_value(), c.fBackupKept);
    if (c.fBackupKept) {
        EXPECT_EQ(FlashApplianceTest::ChangingOps(appliance.flash().Log()), 0u);
        EXPECT_EQ(appliance.sandbox().ReadFile(std::string(kBackupDir) + "/complete"), c.mark);
    } else {
        std::vector<uint8_t> expected(kernel.begin(), kernel.end());
        expected.resize(appliance.before().windows[1].size, appliance::kErasedByte);
        EXPECT_EQ(appliance.flash().DeviceBytes(1), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Found, LeftBackupTest,
    ::testing::Values(LEFT_BACKUP{"Unmarked", "", 0, "UPDTBackupOldPartition(#): command=[/bin/dd if=\"/dev/mtd1\" "
                                                      "of=\"/upd@te/b@ckup/mtd_zImage\" bs=16384]",
                                  false},
                      LEFT_BACKUP{"MarkedByAnotherUpdater", "package=0123456789abcdef\n", 15, kNotTheUpdatersLine,
                                  true}),
    [](const auto &info) { return std::string(info.param.szName); });

// Runs the package and kills the run at its first change of the flash,
// once its copies are marked complete: the text of that mark, "" when the
// run was not stopped there.
std::string StopBeforeTheFirstChange(Appliance &appliance)
{
    appliance.flash().ArmStop({.change = 1, .powerCut = false, .survivor = getpid(), .seed = 1});
    (void)appliance.Run();
    const bool fStopped = appliance.flash().StopFired();
    appliance.flash().DisarmStop();
    return fStopped ? appliance.sandbox().ReadFile(std::string(kBackupDir) + "/complete").value_or("") : "";
}

// Copies marked complete are trusted only in the directory the run made
// them in: the same copies in another directory (as a package could bring
// them, with a mark for its own images) are no record of this flash.
class CopiedBackupTest : public appliance::ApplianceTest {};

TEST_F(CopiedBackupTest, CompleteBackupInAnotherDirectoryIsNotTrusted)
{
    const std::string kernel = Image(5 * kBlock + 123, 7);
    Appliance appliance(SeededFlash(kBlock), {{"zImage", kernel}});
    const std::string mark = StopBeforeTheFirstChange(appliance);
    ASSERT_NE(mark, "");
    const std::string moved = std::string(kBackupDir) + ".moved";
    ASSERT_EQ(appliance.sandbox()
                  .Run({"/bin/sh", "-c",
                        "mv -- '" + std::string(kBackupDir) + "' '" + moved + "' && cp -a -- '" + moved + "' '" +
                            std::string(kBackupDir) + "' && rm -rf -- '" + moved + "'"})
                  .exitStatus,
              0);
    appliance.flash().ResetLog();

    const RunResult r = appliance.Run();

    EXPECT_EQ(r.exitStatus, 15) << r.err;
    EXPECT_TRUE(Logged(r, kNotTheUpdatersLine));
    EXPECT_EQ(FlashApplianceTest::ChangingOps(appliance.flash().Log()), 0u);
    EXPECT_EQ(appliance.sandbox().ReadFile(std::string(kBackupDir) + "/complete"), mark);
}

// The directory saved with the copies of a stopped run is what the next
// run plans from and writes back into the flash. Damaged on the package's
// medium since (the mark attests the copies' names and sizes, not their
// bytes) into a data length beyond its partition, which no flash holds, it
// is no record of this flash: nothing is planned or put back from it.
class SavedDirectoryTest : public appliance::ApplianceTest {};

TEST_F(SavedDirectoryTest, DataLengthBeyondItsPartitionIsNotTakenOver)
{
    Appliance appliance(SeededFlash(kBlock), {{"zImage", Image(5 * kBlock + 123, 7)}});
    const std::string mark = StopBeforeTheFirstChange(appliance);
    ASSERT_NE(mark, "");
    const uint32_t beyond = appliance.before().directory[kRamdiskDevice].size + 1;
    const RunResult damaged = appliance.sandbox().RunFunction([beyond] {
        const uint8_t rgb[4] = {uint8_t(beyond), uint8_t(beyond >> 8), uint8_t(beyond >> 16), uint8_t(beyond >> 24)};
        const int fd = open((std::string(kBackupDir) + "/mtd_FIS Directory").c_str(), O_WRONLY);
        const bool fWritten = fd >= 0 && pwrite(fd, rgb, sizeof(rgb), kRamdiskDevice * 256 + 32) == sizeof(rgb);
        return fWritten && close(fd) == 0 ? 0 : 1;
    });
    ASSERT_EQ(damaged.exitStatus, 0);
    appliance.flash().ResetLog();

    const RunResult r = appliance.Run();

    EXPECT_EQ(r.exitStatus, 15) << r.err;
    EXPECT_TRUE(Logged(r, kNotTheUpdatersLine));
    EXPECT_EQ(FlashApplianceTest::ChangingOps(appliance.flash().Log()), 0u);
    EXPECT_EQ(DescribeDifference(appliance.before(), appliance.flash().Dump()), "");
    EXPECT_EQ(appliance.sandbox().ReadFile(std::string(kBackupDir) + "/complete"), mark);
}

}  // namespace
}  // namespace vela::test
