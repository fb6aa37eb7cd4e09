/*
 * Tests the updater's copy of every flash partition into /upd@te/b@ckup and its rollback from
 * those copies, on an emulated NOR flash with 16 KiB erase blocks. Each test runs inside the
 * appliance through RunWithDirectory and calls UPDTInitPatchInfo before the backup, writer or
 * rollback. The return codes go into Shared memory, which the forked run writes and the test reads
 * afterwards. A Dump taken before the run is the reference for every later check. ResetLog is
 * called just before the step under test, so the flash log and the armed faults concern only that
 * step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_fixture.h"

namespace vela::test {
namespace {

using appliance::FaultKind;
using appliance::FlashWindow;

// One erase block, 16384 bytes; the dd commands expected later use the same value as their block
// size.
constexpr uint32_t kBlock = 0x4000;
// Indexed by mtd device number; each backup file is "mtd_" plus this name, so device 2 maps to
// mtd_rd.gz.
const char *const kNames[kMtdPartitions] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};

class FlashBackupTest : public FlashApplianceTest {
protected:
    void SetUp() override
    {
        FlashApplianceTest::SetUp();
        // UseFlash must run before the first run in the appliance, and only when the base SetUp
        // did not skip the test.
        if (!IsSkipped()) {
            UseFlash(SeededFlash(kBlock));
        }
    }
};

TEST_F(FlashBackupTest, CopiesEveryPartitionAndTheRollbackRestoresOnlyTheWrittenOne)
{
    // Five blocks fit inside zImage's eight, so no partition moves and only zImage is rewritten.
    AddImage("zImage", Image(5 * kBlock, 1));
    const FlashSnapshot before = flash_->Dump();
    Shared<UpdateResult> update;
    const RunResult result = RunWithDirectory([&](std::vector<FIS_DIRECTORY_RECORD> &directory) {
        const int32_t cRecords = int32_t(directory.size());
        update->plan = UPDTInitPatchInfo(directory.data(), cRecords);
        update->backup = UPDTBackupOldPartition(directory.data(), cRecords);
        update->patch = UPDTDoPatch(directory.data(), cRecords);
        // Clearing the log here leaves only the rollback's operations for the check at 60.
        flash_->ResetLog();
        update->rollback = UPDTRollBack(directory.data(), cRecords);
        return 0;
    });
    ASSERT_EQ(update->plan, 0);
    ASSERT_EQ(update->backup, 0);
    ASSERT_EQ(update->patch, 0);
    for (int i = 0; i < kMtdPartitions; ++i) {
        // Each copy must equal its partition's window in the flash as it was before the writer
        // ran.
        const std::optional<std::string> copy = sandbox_.ReadFile(std::string("/upd@te/b@ckup/mtd_") + kNames[i]);
        ASSERT_TRUE(copy.has_value()) << kNames[i];
        const FlashWindow window = before.windows[size_t(i)];
        EXPECT_EQ(Bytes(*copy), std::vector<uint8_t>(before.array.begin() + window.offset,
                                                     before.array.begin() + window.offset + window.size))
            << kNames[i];
    }
    const std::vector<int> progress = ProgressOf(result);
    // This guards the slice below, which would run past the end with fewer than six records.
    ASSERT_GE(progress.size(), 6u);
    EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + 6), (std::vector<int>{30, 35, 40, 45, 50, 55}));

    EXPECT_EQ(update->rollback, 0);
    // The rollback must bring back the pre-update flash byte for byte.
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
    for (const FlashLogEntry &e : flash_->Log()) {
        // Device 5 is the FIS Directory. It may be read or queried, but only device 1 may be
        // erased or written.
        EXPECT_TRUE(e.device == 1 || (e.device == 5 && e.op != FlashOp::Erase && e.op != FlashOp::Write))
            << "only zImage and its entry are restored; device " << e.device << " " << FlashOpName(e.op);
    }
    for (const char *name : {"RedBoot", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"}) {
        EXPECT_TRUE(Logged(result, std::string("UPDTRollBack: skip recoverying [") + name + "]")) << name;
    }
}

TEST_F(FlashBackupTest, ReadErrorFailsTheBackupWithoutWritingTheFlash)
{
    AddImage("zImage", Image(5 * kBlock, 1));
    const FlashSnapshot before = flash_->Dump();
    Shared<UpdateResult> update;
    const RunResult result = RunWithDirectory([&](std::vector<FIS_DIRECTORY_RECORD> &directory) {
        update->plan = UPDTInitPatchInfo(directory.data(), int32_t(directory.size()));
        flash_->ResetLog();
        // This fails a read of mtd2 with an errno, so the dd that copies rd.gz exits with 1.
        flash_->AddFault({.device = 2, .op = FlashOp::Read, .call = 1, .kind = FaultKind::Errno});
        update->backup = UPDTBackupOldPartition(directory.data(), int32_t(directory.size()));
        return 0;
    });
    ASSERT_EQ(update->plan, 0);
    EXPECT_EQ(update->backup, -1);
    EXPECT_TRUE(LoggedLike(result, "UPDTBackupOldPartition(#): command=[/bin/dd if=\"/dev/mtd2\" "
                                   "of=\"/upd@te/b@ckup/mtd_rd.gz\" bs=16384]"));
    EXPECT_TRUE(LoggedLike(result, "updater:# UPDTExecute(#): failed to execute cmd=[/bin/dd if=\"/dev/mtd2\" "
                                   "of=\"/upd@te/b@ckup/mtd_rd.gz\" bs=16384], ret = 1"));
    // A failed copy must not lead to any placement, erase, write or entry change.
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
    // No read of mtd3 shows that partitions are copied in device order and that the copying stops
    // at the first failure.
    EXPECT_TRUE(OpsOf(flash_->Log(), FlashOp::Read, 3).empty()) << "the backup stops at the failure";
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
}

// A read of the boot loader's partition, which this package does not
// write, returns a flipped bit while it is copied: the copy is read back
// against the partition and taken again, so that nothing ever writes the
// flipped bit into the flash from it.
TEST_F(FlashBackupTest, ACopyThatDoesNotReadBackAsThePartitionIsTakenAgain)
{
    AddImage("zImage", Image(5 * kBlock, 1));
    const FlashSnapshot before = flash_->Dump();
    Shared<UpdateResult> update;
    const RunResult result = RunWithDirectory([&](std::vector<FIS_DIRECTORY_RECORD> &directory) {
        update->plan = UPDTInitPatchInfo(directory.data(), int32_t(directory.size()));
        flash_->ResetLog();
        // This flips bit 0x20 at byte 5000 of one read of mtd0. The read-back comparison catches
        // the flip, and the copy is taken again.
        flash_->AddFault({.device = 0, .op = FlashOp::Read, .call = 1, .kind = FaultKind::CorruptRead,
                          .offset = 5000, .mask = 0x20});
        update->backup = UPDTBackupOldPartition(directory.data(), int32_t(directory.size()));
        return 0;
    });
    ASSERT_EQ(update->plan, 0);
    // The backup still succeeds, and every copy below matches its partition exactly.
    EXPECT_EQ(update->backup, 0);
    EXPECT_TRUE(LoggedLike(result, "updater:#(UPDTBackupOldPartition) compare file [/upd@te/b@ckup/mtd_RedBoot] vs "
                                   "[/dev/mtd0] error at offset 0x0"));
    for (int i = 0; i < kMtdPartitions; ++i) {
        const FlashWindow window = before.windows[size_t(i)];
        EXPECT_EQ(Bytes(sandbox_.ReadFile(std::string("/upd@te/b@ckup/mtd_") + kNames[i]).value_or("")),
                  std::vector<uint8_t>(before.array.begin() + window.offset,
                                       before.array.begin() + window.offset + window.size))
            << kNames[i];
    }
    // The complete marker is written only when the whole backup succeeded.
    EXPECT_TRUE(sandbox_.ReadFile("/upd@te/b@ckup/complete").has_value());
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
}

TEST_F(FlashBackupTest, RollbackTriesEveryMarkedRowAfterOneFails)
{
    // This image fits in RedBoot's four blocks, so RedBoot is rewritten in place.
    AddImage("RedBoot.msys", Image(3 * kBlock, 2));
    AddImage("zImage", Image(9 * kBlock - 7, 3));  // takes a block from rd.gz, which moves
    AddImage("rd.bin", Image(5 * kBlock, 4));
    const FlashSnapshot before = flash_->Dump();
    Shared<UpdateResult> update;
    Shared<FlashWindow> moved;
    const RunResult rollback = RunWithDirectory([&](std::vector<FIS_DIRECTORY_RECORD> &directory) {
        const int32_t cRecords = int32_t(directory.size());
        update->plan = UPDTInitPatchInfo(directory.data(), cRecords);
        update->backup = UPDTBackupOldPartition(directory.data(), cRecords);
        update->patch = UPDTDoPatch(directory.data(), cRecords);
        *moved = flash_->Window(2);
        // This makes a placement on mtd0 fail during the rollback, so restoring RedBoot's row
        // fails.
        flash_->AddFault({.device = 0, .op = FlashOp::Place, .call = 0, .kind = FaultKind::Errno});
        update->rollback = UPDTRollBack(directory.data(), cRecords);
        return 0;
    });
    ASSERT_EQ(update->patch, 0);
    EXPECT_NE(*moved, before.windows[2]) << "the update moved rd.gz";
    // The rollback reports the failure, yet devices 1 and 2 below are fully restored: windows,
    // directory entries and bytes. So it goes on through the remaining rows.
    EXPECT_EQ(update->rollback, -1);
    EXPECT_TRUE(Logged(rollback, "UPDTRollBack: VELAMTDModifyPartitionSize() fail"));
    const FlashSnapshot after = flash_->Dump();
    for (int device : {1, 2}) {
        EXPECT_EQ(after.windows[size_t(device)], before.windows[size_t(device)]) << device;
        EXPECT_EQ(after.directory[size_t(device)], before.directory[size_t(device)]) << device;
        EXPECT_EQ(flash_->DeviceBytes(device),
                  std::vector<uint8_t>(before.array.begin() + before.windows[size_t(device)].offset,
                                       before.array.begin() + before.windows[size_t(device)].offset +
                                           before.windows[size_t(device)].size))
            << device;
    }
}

TEST_F(FlashBackupTest, NoDirectoryIsAParameterErrorThatTouchesNothing)
{
    Shared<UpdateResult> update;
    const RunResult result = RunWithDirectory([&](std::vector<FIS_DIRECTORY_RECORD> &directory) {
        flash_->ResetLog();
        // The three calls cover a null directory, a zero record count, and a null directory with a
        // nonzero count. Each must return -1 before touching the flash.
        update->backup = UPDTBackupOldPartition(nullptr, int32_t(directory.size()));
        update->rollback = UPDTRollBack(directory.data(), 0);
        // The patch field only holds a third rollback result here.
        update->patch = UPDTRollBack(nullptr, 6);
        return 0;
    });
    EXPECT_EQ(update->backup, -1);
    EXPECT_EQ(update->rollback, -1);
    EXPECT_EQ(update->patch, -1);
    EXPECT_TRUE(LoggedLike(result, "UPDTBackupOldPartition(#): parameter error "));
    EXPECT_TRUE(LoggedLike(result, "UPDTRollBack(#): parameter error "));
    // Because the log was cleared at 162, an empty log shows that none of the three calls reached
    // the flash.
    EXPECT_TRUE(flash_->Log().empty());
    EXPECT_FALSE(sandbox_.ReadFile("/upd@te/b@ckup/mtd_RedBoot").has_value());
}

}  // namespace
}  // namespace vela::test
