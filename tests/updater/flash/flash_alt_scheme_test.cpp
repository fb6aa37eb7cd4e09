/*
 * Drives the alternative flash scheme against an emulated eight-partition flash. Each run happens
 * inside the appliance: the scheme's global tables are loaded, then records are read from the
 * driver's table, the plan is made, the old partitions are backed up, the package images are
 * written and, if asked, everything is rolled back. Each step runs only if the one before it
 * succeeded. Results cross back to the test through a Shared AltResult. The flash log is reset
 * after the backup, so only the writer's and rollback's requests are counted. Hooks add faults or
 * swap files just before the writer or the rollback, and the tests compare flash dumps taken
 * before and after.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "flash_fixture.h"
#include "updater/flash/flash_alt_scheme.h"

namespace vela::test {
namespace {

using appliance::DriverPartition;
using appliance::DriverTable;
using appliance::FaultKind;

// Erase block of the emulated flash; kUnits is its size in blocks.
constexpr uint32_t kBlock = 16384;
constexpr uint32_t kUnits = 967;
constexpr int kRows = kAltPartitions;
using PerPartition = std::array<uint32_t, kRows>;

// Partitions of these block counts and data lengths from offset 0, each
// full of bytes of its own, so that a copy that misses or moves anything
// shows; the rest of the flash is erased.
FlashLayout AltLayout(const PerPartition &blocks, const PerPartition &dataLengths)
{
    // The whole array is kUnits blocks; with kBlocks only the first 24 are laid out, and the rest
    // stays erased.
    FlashLayout layout;
    layout.arraySize = kUnits * kBlock;
    layout.eraseBlockSize = kBlock;
    DriverTable table{};
    uint32_t offset = 0;
    for (int i = 0; i < kRows; ++i) {
        table[size_t(i)] = {blocks[size_t(i)] * kBlock, dataLengths[size_t(i)]};
        // Row i is filled with byte 60 + i, so a row copied to the wrong place shows in a
        // comparison.
        layout.contents.push_back({offset, Bytes(Image(blocks[size_t(i)] * kBlock, uint8_t(60 + i)))});
        offset += blocks[size_t(i)] * kBlock;
    }
    layout.driverTable = table;
    return layout;
}

// Balances 0, 0, 2, 2, 0, 0, 0, 6: "hw-config" (row 7) has the most to spare.
constexpr PerPartition kBlocks = {2, 1, 4, 4, 1, 2, 2, 8};
// kBlock + 5 fills two blocks and 100 fills one, so the balances are 2-2, 1-1, 4-2, 4-2, 1-1, 2-2,
// 2-2 and 8-2.
constexpr PerPartition kDataLengths = {kBlock + 5, 100, kBlock + 5, kBlock + 5, 100, kBlock + 5, kBlock + 5, kBlock + 5};

// -2 in a step's field means the step never ran, which tells it apart from the scheme's -1
// failure.
struct AltResult {
    int32_t records = -2;
    FIS_DIRECTORY_RECORD directory[kRows] = {};
    int plan = -2;
    uint32_t eraseBlockSize = 0;
    int backup = -2;
    int patch = -2;
    int32_t repartitioned = 0;
    int rollback = -2;
    bool imagesWritten = false;
    // Filled with kRows + 1 entries of grgPatchInfo.
    PATCH_INFO rows[kRows + 1] = {};
};

struct AltSteps {
    bool backup = true;
    bool patch = true;
    bool rollback = false;  // after the patch, whatever it returned
    bool groupUpdate = false;
    // Runs after the log reset, just before UPDTMSysDoPatch; beforeRollback runs after the faults
    // are cleared.
    std::function<void()> beforePatch;
    std::function<void()> beforeRollback;
};

std::string Slice(const std::vector<uint8_t> &bytes, size_t from, size_t count)
{
    return std::string(bytes.begin() + long(from), bytes.begin() + long(from + count));
}

class FlashAltSchemeTest : public FlashApplianceTest {
protected:
    void UseAltFlash(const PerPartition &blocks = kBlocks, const PerPartition &dataLengths = kDataLengths)
    {
        UseFlash(AltLayout(blocks, dataLengths));
    }

    // Reads the records, plans, and then as steps asks: the backup, the
    // writer, the rollback. The flash log starts after the backup.
    RunResult RunScheme(AltResult *pResult, const AltSteps &steps = {})
    {
        appliance::RunOptions options;
        // The scheme runs with the package directory as its working directory.
        options.cwd = kPackageDir;
        RunResult result = RunInAppliance(
            [&] {
                // The globals are reloaded on each run, so no earlier run's plan or device map
                // carries over.
                memset(grgPatchInfo, 0, sizeof(grgPatchInfo));
                std::copy(std::begin(kAltPatchInfo), std::end(kAltPatchInfo), grgPatchInfo);
                gcPatchInfo = kRows;
                memset(grgMtdDeviceMap, 0, sizeof(grgMtdDeviceMap));
                std::copy(std::begin(kAltDeviceMap), std::end(kAltDeviceMap), grgMtdDeviceMap);
                snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPackageDir);
                gfGroupUpdate = steps.groupUpdate ? 1 : 0;
                pResult->records = UPDTMSysGetPartitionInfo(pResult->directory);
                // The plan only runs when all eight records were read.
                if (pResult->records != kRows) {
                    return 0;
                }
                pResult->plan = UPDTMSysInitPatchInfo(pResult->directory, kRows);
                // Read after the plan, which is where the test expects it to be set.
                pResult->eraseBlockSize = gEraseBlockSize;
                // Copied after the plan so that plan-only tests see the rows; copied again after
                // the writer.
                std::copy(grgPatchInfo, grgPatchInfo + kRows + 1, pResult->rows);
                if (pResult->plan != 0) {
                    return 0;
                }
                if (steps.backup) {
                    pResult->backup = UPDTBackupOldPartition(pResult->directory, kRows);
                }
                // Requests from the reading, the plan and the backup drop out of the log.
                flash_->ResetLog();
                if (!steps.patch) {
                    return 0;
                }
                if (steps.beforePatch) {
                    steps.beforePatch();
                }
                pResult->patch = UPDTMSysDoPatch(pResult->directory, kRows, &pResult->repartitioned);
                std::copy(grgPatchInfo, grgPatchInfo + kRows + 1, pResult->rows);
                if (steps.rollback) {
                    // Faults meant for the writer must not hit the rollback; beforeRollback can
                    // add fresh ones.
                    flash_->ClearFaults();
                    if (steps.beforeRollback) {
                        steps.beforeRollback();
                    }
                    // The rollback is told whether the writer repartitioned, so it can restore the
                    // old layout as well as the data.
                    pResult->rollback = UPDTMSysRollBack(pResult->directory, kRows, pResult->repartitioned);
                }
                return 0;
            },
            options);
        EXPECT_EQ(result.exitStatus, 0) << "the run in the appliance ended badly: " << result.err;
        return result;
    }

    // Number of logged requests of one kind since the last reset.
    size_t Count(FlashOp op) const { return OpsOf(flash_->Log(), op).size(); }
};

TEST_F(FlashAltSchemeTest, RecordsFollowTheDriversTableWithTheRowsNames)
{
    UseAltFlash();
    Shared<AltResult> alt;
    AltSteps steps;
    steps.backup = false;
    steps.patch = false;
    RunScheme(&*alt, steps);
    ASSERT_EQ(alt->records, kRows);
    uint32_t base = 0;
    for (int i = 0; i < kRows; ++i) {
        const FIS_DIRECTORY_RECORD &record = alt->directory[i];
        EXPECT_STREQ(record.name, kAltPatchInfo[i].part) << i;
        EXPECT_EQ(record.flash_base, base) << i;
        EXPECT_EQ(record.size, kBlocks[size_t(i)] * kBlock) << i;
        EXPECT_EQ(record.data_length, kDataLengths[size_t(i)]) << i;
        base += record.size;
    }
    // Row 3 starts behind rows of 2, 1 and 4 blocks: 7 * 16384 = 114688.
    EXPECT_EQ(alt->directory[3].flash_base, (2 + 1 + 4) * kBlock);
    const std::vector<FlashLogEntry> requests = OpsOf(flash_->Log(), FlashOp::GetTable);
    EXPECT_TRUE(requests.empty()) << "the log starts after the reading";
}

TEST_F(FlashAltSchemeTest, ATableThatCannotBeReadGivesNoRecords)
{
    UseAltFlash();
    // The first table request on device 0 fails with EIO, which is logged as errno 5.
    flash_->AddFault({.device = 0, .op = FlashOp::GetTable, .call = 1, .error = EIO});
    Shared<AltResult> alt;
    const RunResult result = RunScheme(&*alt);
    EXPECT_EQ(alt->records, -1);
    EXPECT_TRUE(LoggedLike(result, "UPDTMSysGetPartitionInfo(#): fail to get partition information, errno = 5"));
}

TEST_F(FlashAltSchemeTest, PlanKeepsRowsWithoutImagesAndWritesTheOthers)
{
    UseAltFlash();
    // 3 * 16384 + 1 bytes take all four blocks of row 2, leaving a balance of 0.
    AddImage("uImage", Image(3 * kBlock + 1, 1));
    Shared<AltResult> alt;
    AltSteps steps;
    steps.backup = false;
    steps.patch = false;
    const RunResult result = RunScheme(&*alt, steps);
    ASSERT_EQ(alt->plan, 0);
    EXPECT_EQ(alt->eraseBlockSize, kBlock);
    EXPECT_TRUE(Logged(result, "Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    const PATCH_INFO &written = alt->rows[2];
    EXPECT_EQ(written.fneedupdate, 1);
    EXPECT_EQ(written.datalen, int32_t(3 * kBlock + 1));
    EXPECT_EQ(written.balance, 0);
    // Row 2 starts at 3 * 16384 = 0xC000; its data length is 0xC001.
    EXPECT_EQ(written.start, 3 * kBlock);
    EXPECT_EQ(written.size, 4 * kBlock);
    // Row 7 has no image, so it keeps its data and its six spare blocks.
    const PATCH_INFO &kept = alt->rows[7];
    EXPECT_EQ(kept.fneedupdate, 0);
    EXPECT_EQ(kept.datalen, int32_t(kBlock + 5));
    EXPECT_EQ(kept.balance, 6);
    EXPECT_TRUE(LoggedLike(result, "UPDTMSysInitPatchInfo(#): file [board.dtb] not included in the patch package "));
    EXPECT_TRUE(Logged(result, "PATCHINFO: partition[kernel] file[uImage] start = [0x0000C000] size[0x65536] "
                               "datalen=[0x0000C001] nblock[4] balance[0] fneedupdate[1]"));
}

// Every row's blocks count, kept rows' data included: the image of row 2
// brings the total to exactly the flash's units, or one above.
struct TotalCase {
    uint32_t imageBlocks;
    int plan;
};

class FlashAltTotalTest : public FlashAltSchemeTest, public ::testing::WithParamInterface<TotalCase> {};

TEST_P(FlashAltTotalTest, ImagesAndKeptDataMayFillTheFlashButNotExceedIt)
{
    const TotalCase &c = GetParam();
    // The seven kept rows take one block each, so the total is 7 + imageBlocks: 960 gives 967, the
    // whole flash, and 961 gives 968, which is refused.
    UseAltFlash({1, 1, 900, 1, 1, 1, 1, 1}, {100, 100, 0, 100, 100, 100, 100, kBlock});
    AddImage("uImage", std::string(c.imageBlocks * kBlock, 'k'));
    Shared<AltResult> alt;
    AltSteps steps;
    steps.backup = false;
    steps.patch = false;
    const RunResult result = RunScheme(&*alt, steps);
    EXPECT_EQ(alt->plan, c.plan);
    EXPECT_EQ(LoggedLike(result, "UPDTMSysInitPatchInfo(#): the binary size exceeds flash size limit(total = 968 blocks)"),
              c.plan != 0);
}

INSTANTIATE_TEST_SUITE_P(Totals, FlashAltTotalTest, ::testing::Values(TotalCase{960, 0}, TotalCase{961, -1}));

TEST_F(FlashAltSchemeTest, WritesOnlyTheImagesOfThePackageAndTheRollbackRestoresEveryPartition)
{
    UseAltFlash();
    // Dumped before any image is added, so the rollback is measured against the flash before the
    // update.
    const FlashSnapshot before = flash_->Dump();
    AddImage("uImage", Image(3 * kBlock + 1, 1));
    AddImage("uRamdisk", Image(kBlock, 2));
    Shared<AltResult> alt;
    AltSteps steps;
    steps.rollback = true;
    // Row 7 starts at block 16 (2+1+4+4+1+2+2) and spans 8 blocks; it must be byte for byte as
    // before.
    steps.beforeRollback = [&] {
        // What the writer left, looked at before the rollback undoes it.
        alt->imagesWritten = Slice(flash_->DeviceBytes(2), 0, 3 * kBlock + 1) == Image(3 * kBlock + 1, 1) &&
                             Slice(flash_->DeviceBytes(3), 0, kBlock) == Image(kBlock, 2) &&
                             flash_->DeviceBytes(7) == std::vector<uint8_t>(before.array.begin() + 16 * kBlock,
                                                                            before.array.begin() + 24 * kBlock);
    };
    const RunResult result = RunScheme(&*alt, steps);
    ASSERT_EQ(alt->backup, 0);
    EXPECT_EQ(alt->patch, 0);
    EXPECT_EQ(alt->repartitioned, 0);
    EXPECT_TRUE(alt->imagesWritten);
    EXPECT_TRUE(Logged(result, "szCmd=[/bin/dd if=\"/upd@te/uImage\" of=\"/dev/mtd2\" bs=16384]"));
    EXPECT_TRUE(Logged(result, "UPDTMSysDoPatch: Finish updating [kernel]"));
    EXPECT_TRUE(Logged(result, "UPDTMSysDoPatch: skip updating [boot-loader]"));
    EXPECT_TRUE(LoggedLike(result, "UPDTMSysRollBack(#): command=[/bin/dd if=\"/upd@te/b@ckup/mtd_hw-config\" "
                                   "of=\"/dev/mtd7\" bs=16384]"));
    // Both images fit in their rows, so the layout is left alone.
    EXPECT_EQ(Count(FlashOp::Format), 0u);
    EXPECT_EQ(Count(FlashOp::Layout), 0u);

    // The backup's records, the writer's two, then the rollback's eight.
    std::vector<int> expected = {30, 35, 40, 45, 50, 55, 60, 65, 75, 80, 65, 70, 75, 80, 85, 90, 95, 100};
    EXPECT_EQ(ProgressOf(result), expected);
    EXPECT_EQ(alt->rollback, 0);
    const FlashSnapshot after = flash_->Dump();
    // After the rollback the whole dump must match, not just the rows that were written.
    EXPECT_TRUE(after == before) << appliance::DescribeDifference(before, after);
}

// "uImage" outgrows "kernel" by two blocks; "hw-config", with the most to
// spare, gives them up and is written back from its backup, cut to its
// data; every partition behind "kernel" moves and is written again.
TEST_F(FlashAltSchemeTest, RepartitionsWhenAnImageOutgrowsItsPartition)
{
    UseAltFlash();
    const FlashSnapshot before = flash_->Dump();
    // Five blocks plus 10 bytes need six blocks, two more than row 2 has, so two are taken from
    // row 7's six spare ones.
    const std::string kernel = Image(5 * kBlock + 10, 1);
    AddImage("uImage", kernel);
    Shared<AltResult> alt;
    const RunResult result = RunScheme(&*alt);
    ASSERT_EQ(alt->plan, 0);
    ASSERT_EQ(alt->backup, 0);
    EXPECT_EQ(alt->patch, 0);
    EXPECT_EQ(alt->repartitioned, 1);
    EXPECT_TRUE(LoggedLike(result, "UPDTMSysDoPatch(#): NEED RE-PARTITION!!"));

    const std::vector<FlashLogEntry> formats = OpsOf(flash_->Log(), FlashOp::Format, 0);
    ASSERT_EQ(formats.size(), 1u);
    // The format request carries the flash's whole unit count, 967.
    EXPECT_EQ(formats[0].length, kUnits);
    const PerPartition newBlocks = {2, 1, 6, 4, 1, 2, 2, 6};
    const DriverTable table = flash_->DriverPartitions();
    for (int i = 0; i < kRows; ++i) {
        EXPECT_EQ(table[size_t(i)].size, newBlocks[size_t(i)] * kBlock) << i;
    }
    for (int i = 0; i < kRows; ++i) {
        const std::vector<uint8_t> device = flash_->DeviceBytes(i);
        const std::string old = Slice(before.array, before.windows[size_t(i)].offset, before.windows[size_t(i)].size);
        if (i == 2) {
            EXPECT_EQ(Slice(device, 0, kernel.size()), kernel);
        } else if (i == 7) {
            // Row 7's data, kBlock + 5 bytes, fits the two blocks copied back with count=2; its
            // last four blocks are left erased.
            EXPECT_EQ(Slice(device, 0, 2 * kBlock), old.substr(0, 2 * kBlock));
            EXPECT_EQ(Slice(device, 2 * kBlock, 4 * kBlock), std::string(4 * kBlock, char(appliance::kErasedByte)));
        } else {
            EXPECT_EQ(Slice(device, 0, device.size()), old) << i;
        }
    }
    EXPECT_TRUE(Logged(result, "szCmd=[/bin/dd if=\"/upd@te/b@ckup/mtd_hw-config\" of=\"/dev/mtd7\" bs=16384 "
                               "count=2]"));
    EXPECT_TRUE(Logged(result, "szCmd=[/bin/dd if=\"/upd@te/b@ckup/mtd_boot-loader\" of=\"/dev/mtd0\" bs=16384]"));
    const std::vector<int> progress = ProgressOf(result);
    ASSERT_GE(progress.size(), size_t(kRows));
    // The last eight progress values come from the eight partitions written after the repartition.
    const std::vector<int> written(progress.end() - kRows, progress.end());
    EXPECT_EQ(written, (std::vector<int>{65, 70, 75, 80, 85, 90, 95, 100}));
}

TEST_F(FlashAltSchemeTest, RollbackAfterARepartitionPutsTheOldLayoutBack)
{
    UseAltFlash();
    const FlashSnapshot before = flash_->Dump();
    AddImage("uImage", Image(5 * kBlock + 10, 1));
    Shared<AltResult> alt;
    AltSteps steps;
    steps.rollback = true;
    RunScheme(&*alt, steps);
    ASSERT_EQ(alt->patch, 0);
    ASSERT_EQ(alt->repartitioned, 1);
    EXPECT_EQ(alt->rollback, 0);
    // One format for the update and one for the rollback's return to the old layout.
    EXPECT_EQ(OpsOf(flash_->Log(), FlashOp::Format).size(), 2u);
    const FlashSnapshot after = flash_->Dump();
    EXPECT_TRUE(after == before) << appliance::DescribeDifference(before, after);
}

// What stands at the package's name of the kernel's image.
enum class KernelImage {
    Regular,
    // Placed outside the package directory, so the plan refuses it.
    LinkOutOfThePackage,  // to a regular file elsewhere
    // Swapped in after the plan, so only the writer meets the FIFO.
    FifoSinceThePlan,     // the regular file the plan saw, then a FIFO
};

// Failures before the new layout is in place write nothing and leave the
// flag unset; those before the format leave the flash as it was.
struct UntouchedCase {
    const char *what;
    bool groupUpdate;
    bool backup;
    // FlashOp::Open stands for no fault here.
    FlashOp faultOp;  // Open: none
    const char *pattern;
    KernelImage image = KernelImage::Regular;
    // With -1 the writer never runs, so patch keeps its -2.
    int plan = 0;  // -1: refused by the plan, the writer never runs
};

class FlashAltUntouchedTest : public FlashAltSchemeTest, public ::testing::WithParamInterface<UntouchedCase> {};

TEST_P(FlashAltUntouchedTest, FailsBeforeTheFlashChanges)
{
    const UntouchedCase &c = GetParam();
    UseAltFlash();
    const std::string kernel = Image(5 * kBlock + 10, 1);
    if (c.image == KernelImage::LinkOutOfThePackage) {
        sandbox_.AddFile("/elsewhere/uImage", kernel);
        sandbox_.AddSymlink("/elsewhere/uImage", std::string(kPackageDir) + "/uImage");
    } else {
        // This image outgrows its row, so the writer reaches the format and layout requests that
        // some cases fault.
        AddImage("uImage", kernel);
    }
    const FlashSnapshot before = flash_->Dump();
    Shared<AltResult> alt;
    AltSteps steps;
    steps.groupUpdate = c.groupUpdate;
    steps.backup = c.backup;
    steps.beforePatch = [&] {
        if (c.faultOp != FlashOp::Open) {
            flash_->AddFault({.device = 0, .op = c.faultOp, .call = 1, .error = EIO});
        }
        const std::string image = std::string(kPackageDir) + "/uImage";
        // Unlink and mkfifo keep the same name, so the plan's check passed on the regular file.
        if (c.image == KernelImage::FifoSinceThePlan && (unlink(image.c_str()) != 0 || mkfifo(image.c_str(), 0644) != 0)) {
            ADD_FAILURE() << "no FIFO at " << image;
        }
    };
    const RunResult result = RunScheme(&*alt, steps);
    // An open that blocked on the FIFO would end the run by timeout.
    EXPECT_FALSE(result.timedOut) << "the scheme waited on the FIFO";
    ASSERT_EQ(alt->plan, c.plan);
    EXPECT_EQ(alt->patch, c.plan == 0 ? -1 : -2);
    EXPECT_EQ(alt->repartitioned, 0);
    EXPECT_TRUE(LoggedLike(result, c.pattern)) << c.what;
    // No case may reach a write request.
    EXPECT_EQ(Count(FlashOp::Write), 0u);
    if (c.faultOp != FlashOp::Layout) {  // a refused layout follows a done format
        const FlashSnapshot after = flash_->Dump();
        EXPECT_TRUE(after == before) << appliance::DescribeDifference(before, after);
    }
}

// Tests are named by index, since the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashAltUntouchedTest,
    ::testing::Values(
        UntouchedCase{"group update without every image", true, true, FlashOp::Open,
                      "UPDTMSysDoPatch(#): failed to update. [u-boot.bin] does not exist"},
        UntouchedCase{"a kept partition without a backup", false, false, FlashOp::Open,
                      "UPDTMSysDoPatch(#): cannot open [/upd@te/b@ckup/mtd_boot-loader]: (2) No such file or directory"},
        UntouchedCase{"format refused", false, true, FlashOp::Format, "UPDTMSysFormat(#): failed to format, errno = 5"},
        UntouchedCase{"layout refused", false, true, FlashOp::Layout,
                      "UPDTMSysFormat(#): failed to partition, errno = 5"},
        UntouchedCase{"a linked image", false, true, FlashOp::Open,
                      "UPDTMSysInitPatchInfo(#): file [uImage] of the patch package cannot be used",
                      KernelImage::LinkOutOfThePackage, -1},
        UntouchedCase{"a FIFO image", false, true, FlashOp::Open,
                      "updater:# refuse [/upd@te/uImage] of the package: a FIFO, not a regular file",
                      KernelImage::FifoSinceThePlan}),
    [](const ::testing::TestParamInfo<UntouchedCase> &info) { return std::to_string(info.index); });

TEST_F(FlashAltSchemeTest, AFailedWriteIsAFailure)
{
    UseAltFlash();
    AddImage("uImage", Image(kBlock, 1));
    Shared<AltResult> alt;
    AltSteps steps;
    // The first write to row 2 fails with EIO, so dd fails and "kernel" is never reported as
    // finished.
    steps.beforePatch = [&] { flash_->AddFault({.device = 2, .op = FlashOp::Write, .call = 1, .error = EIO}); };
    const RunResult result = RunScheme(&*alt, steps);
    EXPECT_EQ(alt->patch, -1);
    EXPECT_TRUE(LoggedLike(result, "updater:# UPDTExecute(#): failed to execute cmd=[/bin/dd if=\"/upd@te/uImage\" "
                                   "of=\"/dev/mtd2\" bs=16384], ret = #"));
    EXPECT_FALSE(Logged(result, "UPDTMSysDoPatch: Finish updating [kernel]"));
}

// One partition that cannot be restored does not keep the others from it.
TEST_F(FlashAltSchemeTest, RollbackTriesEveryPartitionAndReportsAFailure)
{
    UseAltFlash();
    const FlashSnapshot before = flash_->Dump();
    AddImage("uImage", Image(kBlock, 1));
    AddImage("uRamdisk", Image(kBlock, 2));
    Shared<AltResult> alt;
    AltSteps steps;
    steps.rollback = true;
    // Faults writes to row 2 during the rollback.
    steps.beforeRollback = [&] { flash_->AddFault({.device = 2, .op = FlashOp::Write, .call = 0, .error = EIO}); };
    RunScheme(&*alt, steps);
    ASSERT_EQ(alt->patch, 0);
    EXPECT_EQ(alt->rollback, -1);
    // Row 3 starts at block 7 and spans four blocks.
    EXPECT_EQ(flash_->DeviceBytes(3), std::vector<uint8_t>(before.array.begin() + 7 * kBlock,
                                                           before.array.begin() + 11 * kBlock))
        << "the ramdisk behind the failed kernel is restored";
}

TEST_F(FlashAltSchemeTest, RollbackOfARepartitionNeedsEveryBackupBeforeItFormats)
{
    UseAltFlash();
    AddImage("uImage", Image(5 * kBlock + 10, 1));
    Shared<AltResult> alt;
    AltSteps steps;
    steps.rollback = true;
    // Removes one row's backup after the writer has repartitioned.
    steps.beforeRollback = [] { unlink("/upd@te/b@ckup/mtd_ramdisk"); };
    const RunResult result = RunScheme(&*alt, steps);
    ASSERT_EQ(alt->repartitioned, 1);
    EXPECT_EQ(alt->rollback, -1);
    // The rollback checks its backups before it formats, so it issues no format of its own.
    EXPECT_EQ(OpsOf(flash_->Log(), FlashOp::Format).size(), 1u) << "only the update's own";
    EXPECT_TRUE(LoggedLike(result, "UPDTMSysRollBack(#): backup [/upd@te/b@ckup/mtd_ramdisk] is missing or does not fit"));
}

TEST_F(FlashAltSchemeTest, FormatTakesExactlyEightCounts)
{
    UseAltFlash();
    const FlashSnapshot before = flash_->Dump();
    struct Outcome {
        int seven = -2;
        int none = -2;
    };
    Shared<Outcome> outcome;
    appliance::RunOptions options;
    const RunResult result = RunInAppliance(
        [&] {
            const uint32_t counts[kRows] = {1, 1, 1, 1, 1, 1, 1, 1};
            // Only seven counts, then a null table; each must be refused.
            outcome->seven = UPDTMSysFormat(counts, 7);
            outcome->none = UPDTMSysFormat(nullptr, kRows);
            return 0;
        },
        options);
    EXPECT_EQ(outcome->seven, -1);
    EXPECT_EQ(outcome->none, -1);
    EXPECT_TRUE(LoggedLike(result, "UPDTMSysFormat(#): parameter error"));
    // A refused format sends no request to the driver and leaves the flash as it was.
    EXPECT_EQ(Count(FlashOp::Format), 0u);
    EXPECT_TRUE(flash_->Dump() == before);
}

}  // namespace
}  // namespace vela::test
