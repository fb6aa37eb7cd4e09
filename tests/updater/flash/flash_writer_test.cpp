/*
 * Runs full updates and individual writer routines against the simulated flash. It checks the
 * erase ranges, written bytes, directory data lengths, retry counts and progress values they
 * produce. Most tests build a six-partition layout with UseFlash, add package images, run the
 * update through the fixture and inspect the flash log; one test injects a write fault before the
 * patch step. The refusal cases call UPDTInitPatchInfo and then UPDTDoPatch on the directory, and
 * require the flash dump and log to show no change. The last test calls the chunked copy and
 * verify routines with a length of 0 and with the full image length.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "flash_fixture.h"

namespace vela::test {
namespace {

using appliance::FaultKind;

constexpr uint32_t k64K = 0x10000;
constexpr uint32_t k128K = 0x20000;
constexpr uint32_t k256K = 0x40000;
constexpr uint32_t k512K = 0x80000;
constexpr uint32_t k1M = 0x100000;

// The expected device contents: the image followed by erased bytes up to the device size.
std::vector<uint8_t> Padded(const std::string &image, uint32_t cbDevice)
{
    std::vector<uint8_t> bytes = Bytes(image);
    bytes.resize(cbDevice, appliance::kErasedByte);
    return bytes;
}

// The (offset, length) pairs of one device's erase operations, in log order.
std::vector<std::pair<uint64_t, uint64_t>> EraseRanges(const std::vector<FlashLogEntry> &log, int device)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const FlashLogEntry &e : FlashApplianceTest::OpsOf(log, FlashOp::Erase, device)) {
        ranges.emplace_back(e.offset, e.length);
    }
    return ranges;
}

class FlashWriterTest : public FlashApplianceTest {};

TEST_F(FlashWriterTest, ErasesThirteenBlocksOf128KiBInThreeStepsAndOneBlock)
{
    // zImage's device is 13 × 128 KiB = 0x1A0000 bytes.
    UseFlash(appliance::SixPartitionLayout(k128K, {1, 13, 1, 1, 1, 1}));
    const std::string image = Image(5 * k128K + 77, 1);
    AddImage("zImage", image);
    Shared<UpdateResult> update;
    const RunResult result = RunUpdate(&*update);
    ASSERT_EQ(update->plan, 0);
    EXPECT_EQ(update->patch, 0);
    // Three 512 KiB steps cover 12 blocks and a final 128 KiB step covers the 13th. The whole
    // partition is erased even though the image needs only 6 blocks.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, k512K}, {k512K, k512K}, {2 * k512K, k512K}, {3 * k512K, k128K}};
    EXPECT_EQ(EraseRanges(flash_->Log(), 1), expected);
    EXPECT_EQ(flash_->DeviceBytes(1), Padded(image, 13 * k128K));
    // The directory's data length becomes the image's length, 5 × 128 KiB + 77.
    EXPECT_EQ(flash_->Directory()[1].dataLength, image.size());
    for (const char *line : {"UPDTDoPatch: skip updating [RedBoot]",
                             "updater:#(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [0/3]...",
                             "updater:#(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd1), [0/3]...",
                             "updater:#(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [0/3]...",
                             "UPDTDoPatch: Finish updating [zImage]", "UPDTDoPatch: skip updating [FIS Directory]"}) {
        EXPECT_TRUE(LoggedLike(result, line)) << line;
    }
}

TEST_F(FlashWriterTest, BlocksOf256KiBThatDoNotDivideTheRestFailEveryAttempt)
{
    FlashLayout layout = appliance::SixPartitionLayout(k256K, {1, 7, 1, 1, 1, 1});
    // After three 512 KiB steps (0x180000), 0x20000 remains, which is not a multiple of the 256
    // KiB erase block.
    layout.directory[1].size = 13 * k128K;
    UseFlash(layout);
    AddImage("zImage", Image(k256K, 2));
    Shared<UpdateResult> update;
    const RunResult result = RunUpdate(&*update);
    ASSERT_EQ(update->plan, 0);
    EXPECT_EQ(update->patch, -1);
    const std::vector<std::string> messages = result.SyslogMessages();
    // One message per attempt, and there are three attempts.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "UPDTDoPatch: VELAMTDErasePartition() fail, Erase MTD rest of size fail !!"),
              3);
    EXPECT_TRUE(LoggedLike(result, "updater:#(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."));
    // No erase op is logged at all, so each attempt fails before anything is erased.
    EXPECT_TRUE(OpsOf(flash_->Log(), FlashOp::Erase).empty());
}

struct EraseSizeCase {
    uint32_t eraseBlockSize;
    int patch;
};

class FlashEraseSizeTest : public FlashApplianceTest, public ::testing::WithParamInterface<EraseSizeCase> {};

TEST_P(FlashEraseSizeTest, AcceptsEraseBlocksUpTo512KiB)
{
    const EraseSizeCase &c = GetParam();
    // Every partition is one erase block. The case at 0x80000 is expected to pass and the one at
    // 0x80001 to fail.
    UseFlash(appliance::SixPartitionLayout(c.eraseBlockSize, {1, 1, 1, 1, 1, 1}));
    AddImage("zImage", Image(100, 3));
    Shared<UpdateResult> update;
    const RunResult result = RunUpdate(&*update);
    ASSERT_EQ(update->plan, 0);
    EXPECT_EQ(update->patch, c.patch);
    if (c.patch == 0) {
        EXPECT_EQ(flash_->DeviceBytes(1), Padded(Image(100, 3), c.eraseBlockSize));
        return;
    }
    EXPECT_TRUE(LoggedLike(
        result, "updater:#(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!"));
    EXPECT_TRUE(LoggedLike(result, "updater:#(UPDTDoPatch) Try to Update [/dev/mtd1] 0 counts failed ..."));
    // An erase block above 512 KiB ends the update after the first unlock, without any retry.
    EXPECT_EQ(OpsOf(flash_->Log(), FlashOp::Unlock, 1).size(), 1u) << "no second attempt";
    EXPECT_TRUE(OpsOf(flash_->Log(), FlashOp::Erase).empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlashEraseSizeTest,
                         ::testing::Values(EraseSizeCase{0x80000, 0}, EraseSizeCase{0x80001, -1}),
                         [](const ::testing::TestParamInfo<EraseSizeCase> &info) {
                             // The hex size becomes part of the name, as in EraseBlock0x80000.
                             return "EraseBlock0x" + (std::ostringstream() << std::hex << info.param.eraseBlockSize).str();
                         });

TEST_F(FlashWriterTest, VerifyMismatchIsReportedAtItsChunkAndTheNextAttemptStartsFromTheErasesDone)
{
    UseFlash(appliance::SixPartitionLayout(k64K, {1, 4, 1, 1, 1, 1}));
    const std::string image = Image(3 * k64K, 4);  // every byte even: bit 0 is to be cleared
    AddImage("zImage", image);
    Shared<UpdateResult> update;
    const RunResult result = RunUpdate(&*update, {.beforePatch = [&] {
        // The log is reset when the patch begins, so call = 2 counts only the patch's writes to
        // device 1.
        flash_->ResetLog();
        // The second 16 KiB write leaves bit 0 of its first byte (offset 16384) set.
        flash_->AddFault({.device = 1, .op = FlashOp::Write, .call = 2, .kind = FaultKind::StuckBit, .offset = 0});
    }});
    ASSERT_EQ(update->plan, 0);
    EXPECT_EQ(update->patch, 0);
    EXPECT_TRUE(LoggedLike(
        result, "updater:#(UPDTVerifyFile) compare file [/upd@te/zImage] vs [/dev/mtd1] error at offset 0x16384"));
    EXPECT_TRUE(LoggedLike(result, "updater:#(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [1/3]..."));
    // The retry leaves the device correct despite the failed verify of the first attempt.
    EXPECT_EQ(flash_->DeviceBytes(1), Padded(image, 4 * k64K));

    // The total is 3 x 64 KiB x 7.7; the retry restarts from the erase of
    // the whole 256 KiB device: 5 x 256 KiB x 40 / total + 60 = 94.
    const std::vector<int> progress = ProgressOf(result);
    ASSERT_FALSE(progress.empty());
    // The first attempt's start publishes 60.
    EXPECT_EQ(progress.front(), 60);
    std::vector<size_t> drops;
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_LE(progress[i], 100);
        // A value lower than the one before it marks an attempt restarting. Exactly one such drop
        // is expected.
        if (progress[i] < progress[i - 1]) {
            drops.push_back(i);
        }
    }
    ASSERT_EQ(drops.size(), 1u) << "one restart";
    EXPECT_EQ(progress[drops[0]], 94);
}

TEST_F(FlashWriterTest, TwoPartitionsOf1MiBPublishTheirProgressInOrder)
{
    // Each 1 MiB image fills exactly its 8-block partition of 128 KiB.
    UseFlash(appliance::SixPartitionLayout(k128K, {1, 8, 8, 1, 1, 1}));
    AddImage("zImage", Image(k1M, 5));
    AddImage("rd.bin", Image(k1M, 6));
    Shared<UpdateResult> update;
    const RunResult result = RunUpdate(&*update);
    ASSERT_EQ(update->plan, 0);
    ASSERT_EQ(update->patch, 0);
    const std::vector<int> progress = ProgressOf(result);
    // Per partition: the attempt's start, 2 erase steps, 64 writes of
    // 16 KiB and 128 comparisons of 8 KiB.
    constexpr size_t kPerPartition = 1 + 2 + 64 + 128;
    ASSERT_EQ(progress.size(), 2 * kPerPartition);
    // The first partition rises from 60 through the erase steps at 66 and 72 and the writes to 75,
    // ending at 78 after the comparisons. The second partition starts at that same 78 and ends at
    // 96, so progress never falls.
    const std::vector<std::pair<size_t, int>> anchors = {
        {0, 60}, {1, 66}, {2, 72}, {2 + 64, 75}, {kPerPartition - 1, 78}, {kPerPartition, 78}, {2 * kPerPartition - 1, 96}};
    for (const auto &[index, value] : anchors) {
        EXPECT_EQ(progress[index], value) << "record " << index;
    }
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(flash_->DeviceBytes(2), Padded(Image(k1M, 6), k1M));
}

// ---- refused before the flash is touched ----

struct RefusalCase {
    const char *name;
    std::map<std::string, std::string> files;
    std::string log;  // "#": digits of a source line
    bool nullDirectory = false;
    std::function<void(FlashLayout &)> editLayout = nullptr;
};

// In the first case, a 5-block zImage needs a block from rd.gz, which then moves, but the package
// has no rd.bin. In FixedPartitionOutgrown, vendor's 2 blocks cannot fit its 1-block partition.
const RefusalCase kRefusals[] = {
    {.name = "MovedPartitionWithoutImage",
     .files = {{"zImage", Image(5 * k64K, 7)}},
     .log = "updater:#(UPDTDoPatch) open [/upd@te/rd.bin] error: (2) No such file or directory."},
    {.name = "EmptyImage", .files = {{"zImage", ""}}, .log = "updater:#(UPDTDoPatch) image [/upd@te/zImage] is empty or not a file"},
    {.name = "FixedPartitionOutgrown",
     .files = {{"vendor", Image(2 * k64K, 8)}, {"zImage", Image(k64K, 9)}},
     .log = "UPDTDoPatch(#): fail to resize"},
    {.name = "NoDirectory", .files = {{"zImage", Image(k64K, 9)}}, .log = "UPDTDoPatch(#): parameter error ", .nullDirectory = true},
    // "vendor" lies between the kernel and the ramdisk in flash: the kernel
    // cannot grow into the ramdisk's blocks without covering it.
    {.name = "RelayoutOverAFixedPartition",
     .files = {{"zImage", Image(5 * k64K, 7)}, {"rd.bin", Image(k64K, 8)}},
     .log = "UPDTDoPatch(#): partitions [zImage] and [vendor] overlap",
     .editLayout =
         [](FlashLayout &layout) {
             // Moves vendor to block 6, directly behind zImage's blocks 2 to 6, and rd.gz to block
             // 7. Growing zImage to 5 blocks would cover vendor.
             layout.directory[3].flashBase = 6 * k64K;
             layout.directory[2].flashBase = 7 * k64K;
         }},
};

class FlashRefusalTest : public FlashApplianceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FlashRefusalTest, LeavesTheFlashUntouched)
{
    const RefusalCase &c = GetParam();
    FlashLayout layout = appliance::SixPartitionLayout(k64K, {2, 4, 4, 1, 1, 1}, 1);
    if (c.editLayout) {
        c.editLayout(layout);
    }
    UseFlash(layout);
    for (const auto &[file, bytes] : c.files) {
        AddImage(file, bytes);
    }
    const FlashSnapshot before = flash_->Dump();
    Shared<UpdateResult> update;
    // Plan and patch run on the same directory, in the order an update runs them.
    const RunResult result = RunWithDirectory([&](std::vector<FIS_DIRECTORY_RECORD> &directory) {
        update->plan = UPDTInitPatchInfo(directory.data(), int32_t(directory.size()));
        update->patch = UPDTDoPatch(c.nullDirectory ? nullptr : directory.data(), int32_t(directory.size()));
        return 0;
    });
    // The plan succeeds in every refusal case; only the patch step fails.
    ASSERT_EQ(update->plan, 0);
    EXPECT_EQ(update->patch, -1);
    EXPECT_TRUE(LoggedLike(result, c.log)) << c.log;
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
    // An empty description means the dump after the run equals the one taken before.
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

TEST_F(FlashWriterTest, ChunkLoopsRefuseALengthOf0AndTakeDescriptor0)
{
    UseFlash(appliance::SixPartitionLayout(k64K, {1, 1, 1, 1, 1, 1}));
    const std::string image = Image(20000, 10);
    AddImage("zImage", image);
    Shared<UpdateResult> update;
    const RunResult result = RunWithDirectory([&](std::vector<FIS_DIRECTORY_RECORD> &) {
        // A length of 0 is refused with −1, both here and by the verify below.
        update->plan = UPDTCopyFile("/upd@te/zImage", "/dev/mtd1", 0, kWriteChunk);
        update->backup = UPDTVerifyFile("/upd@te/zImage", "/dev/mtd1", 0, kVerifyChunk);
        close(0);  // the image is opened as descriptor 0
        update->patch = UPDTCopyFile("/upd@te/zImage", "/dev/mtd1", int64_t(image.size()), kWriteChunk);
        update->rollback = UPDTVerifyFile("/upd@te/zImage", "/dev/mtd1", int64_t(image.size()), kVerifyChunk);
        return 0;
    });
    EXPECT_EQ(update->plan, -1);
    EXPECT_EQ(update->backup, -1);
    // With descriptor 0 closed, the image is opened as descriptor 0, and the copy and verify over
    // the full length must still succeed.
    EXPECT_EQ(update->patch, 0);
    EXPECT_EQ(update->rollback, 0);
    EXPECT_EQ(flash_->DeviceBytes(1), Padded(image, k64K));
    // The refusals of length 0 log nothing.
    EXPECT_TRUE(result.syslog.empty());
}

}  // namespace
}  // namespace vela::test
