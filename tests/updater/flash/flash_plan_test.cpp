/*
 * Drives the updater's partition planning and resizing against a simulated flash and checks what
 * each produces. Each plan case starts from a thirteen-block layout and may edit the layout before
 * the flash is built and the sandbox after the images are added. The plan then runs through the
 * fixture, and the test compares the return code, every row's fneedupdate, the expected log lines
 * and any extra checks. Every plan case also requires that no flash-changing operation was logged.
 * The resize cases build PATCH_INFO rows directly and call ErrUPDTAdjustPartitionSize inside a
 * sandbox with syslog captured, and a final test covers case-insensitive name lookups.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "appliance/planting_loop.h"
#include "flash_fixture.h"
#include "support/child_sandbox.h"
#include "support/syslog_capture.h"

namespace vela::test {
namespace {

// Erase block of 64 KiB. Every layout here, and the hand-built resize rows, measure starts and
// sizes in it.
constexpr uint32_t kBlock = 0x10000;

// RedBoot 2 blocks, zImage 4, rd.gz 4, then one block each: 13 blocks.
FlashLayout PlanLayout()
{
    // 2+4+4+1+1+1 = 13 blocks of 0x10000 gives the 0xD0000 flash size that the first case expects
    // in its log.
    FlashLayout layout = appliance::SixPartitionLayout(kBlock, {2, 4, 4, 1, 1, 1});
    for (size_t i = 0; i < layout.directory.size(); ++i) {
        // Data lengths 1000, 2000, … 6000 make rows kept from the directory recognisable. For
        // example, rd.gz at index 2 keeps 3000 = 0xBB8, as the first case logs.
        layout.directory[i].dataLength = uint32_t(1000 * (i + 1));
    }
    return layout;
}

// 1000 bytes, the same as RedBoot's data length in the directory. Cases that place it at flash
// offset 0 make the checksum comparison match.
const std::string kBootLoader = Image(1000, 1);

// Whether a work file of the boot-loader comparison is still in /tmp; with
// fBesideOldName, the file at "imgbuff.tmp" itself is another user's and
// does not count.
bool WorkFileLeft(appliance::Sandbox &sandbox, bool fBesideOldName = false)
{
    // Scans the host side of the sandbox's /tmp, so it sees files left by the run. Any name that
    // merely starts with "imgbuff.tmp" counts, so suffixed work files are caught as well.
    for (const auto &entry : std::filesystem::directory_iterator(sandbox.HostPath("/tmp"))) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("imgbuff.tmp") && !(fBesideOldName && name == "imgbuff.tmp")) {
            return true;
        }
    }
    return false;
}

// One plan scenario. rc is the plan's expected return, fneedupdate the expected flag per MTD row,
// and logs the patterns that must each appear. editLayout runs before the flash is built,
// editSandbox after the images are added, and check after the plan has run.
struct PlanCase {
    const char *name;
    std::map<std::string, std::string> files;
    int rc;
    std::array<int, kMtdPartitions> fneedupdate;
    std::vector<std::string> logs;  // "#": digits of a source line
    std::function<void(FlashLayout &)> editLayout = nullptr;
    std::function<void(appliance::Sandbox &)> editSandbox = nullptr;
    std::function<void(const PlanResult &, appliance::Sandbox &)> check = nullptr;
};

// Whole blocks plus extra bytes. For example, Blocks(4, 4, 1) is 0x40001 bytes and needs a fifth
// block.
std::string Blocks(uint32_t cBlocks, uint8_t seed, size_t extra = 0)
{
    return Image(cBlocks * kBlock + extra, seed);
}

// Every image but the boot loader's, each filling its partition.
std::map<std::string, std::string> FullPackage(size_t extraForRd)
{
    // 2+4+4+1+1+1 = 13 blocks, exactly the flash. With extraForRd = 1, rd.bin spills into a fifth
    // block, giving the total of 14 that the overflow case logs.
    return {{"RedBoot.msys", Blocks(2, 2)},     {"zImage", Blocks(4, 3)},
            {"rd.bin", Blocks(4, 4, extraForRd)}, {"vendor", Blocks(1, 5)},
            {"RedBoot Config", Blocks(1, 6)},    {"FIS Directory", Blocks(1, 7)}};
}

// Balance is a partition's blocks minus the blocks its data needs. For example, RedBoot has 2
// blocks and keeps 1000 bytes, so 2 − 1 = 1. zImage has 4 blocks and 0x30005 bytes, so 4 − 4 = 0.
// rd.gz has 4 blocks and keeps 3000 bytes, so its balance is 3.
const PlanCase kPlanCases[] = {
    {.name = "OnlyZImageIsWrittenTheRestKeptFromTheDirectory",
     .files = {{"zImage", Image(3 * kBlock + 5, 3)}},
     .rc = 0,
     .fneedupdate = {0, 1, 0, 0, 0, 0},
     .logs = {"UPDTInitPatchInfo(#): file [RedBoot.msys] not included in the patch package ",
              "flashsize = 0x000D0000, eraseblock = 0x00010000",
              "PATCHINFO: part[zImage] file[zImage] start = [0x00020000] size[0x262144] datalen=[0x00030005] "
              "nblock[4] balance[0] fneedupdate[1]",
              "PATCHINFO: part[rd.gz] file[rd.bin] start = [0x00060000] size[0x262144] datalen=[0x00000BB8] "
              "nblock[0] balance[3] fneedupdate[0]"},
     .check =
         [](const PlanResult &plan, appliance::Sandbox &) {
             EXPECT_EQ(plan.eraseBlockSize, kBlock);
             // The written row takes the image's length, 3 blocks plus 5 bytes, not the
             // directory's 2000.
             EXPECT_EQ(plan.rows[1].datalen, int32_t(3 * kBlock + 5));
             EXPECT_EQ(plan.rows[1].start, 2 * kBlock);
             EXPECT_EQ(plan.rows[1].size, 4 * kBlock);
             EXPECT_EQ(plan.rows[1].balance, 0);
             // Rows without an image keep the data length from the directory, 1000 × (i + 1).
             for (int i : {0, 2, 3, 4, 5}) {
                 EXPECT_EQ(plan.rows[i].datalen, int32_t(1000 * (i + 1))) << "row " << i;
             }
             EXPECT_EQ(plan.rows[0].balance, 1);
             // A row with a null part follows the six MTD rows and marks the end of the table.
             EXPECT_EQ(plan.rows[6].part, nullptr) << "the table still ends";
         }},
    {.name = "BootLoaderEqualToTheFlashIsKept",
     .files = {{"RedBoot.msys", kBootLoader}},
     .rc = 0,
     .fneedupdate = {0, 0, 0, 0, 0, 0},
     .logs = {"Skipping RedBoot.msys due to the checksum matches"},
     .editLayout = [](FlashLayout &layout) { layout.contents.push_back({0, Bytes(kBootLoader)}); },
     .check = [](const PlanResult &plan,
                 appliance::Sandbox &sandbox) {
         // Because the boot loader is skipped, its row keeps the directory's value rather than
         // anything derived from the image.
         EXPECT_EQ(plan.rows[0].datalen, 1000) << "the directory's data length";
         // The comparison's copy in /tmp must be deleted even when the images match.
         EXPECT_FALSE(WorkFileLeft(sandbox)) << "work file removed";
     }},
    {.name = "BootLoaderDifferentFromTheFlashIsWritten",
     .files = {{"RedBoot.msys", Image(1000, 9)}},
     .rc = 0,
     .fneedupdate = {1, 0, 0, 0, 0, 0},
     .logs = {},
     .editLayout = [](FlashLayout &layout) { layout.contents.push_back({0, Bytes(kBootLoader)}); },
     .check = [](const PlanResult &, appliance::Sandbox &sandbox) {
         // The work file is also removed when the comparison finds a difference and the row is
         // marked for writing.
         EXPECT_FALSE(WorkFileLeft(sandbox)) << "work file removed";
     }},
    {.name = "BootLoaderLongerThanTheDeviceIsWritten",
     .files = {{"RedBoot.msys", Blocks(3, 2)}},
     .rc = 0,
     .fneedupdate = {1, 0, 0, 0, 0, 0},
     .logs = {},
     .editLayout = [](FlashLayout &layout) { layout.contents.push_back({0, Bytes(Blocks(3, 2).substr(0, 2 * kBlock))}); },
     .check = [](const PlanResult &plan, appliance::Sandbox &) { EXPECT_EQ(plan.rows[0].balance, -1); }},
    {.name = "NoFisDirectoryRecordFails",
     .files = {{"zImage", Image(100, 3)}},
     .rc = -1,
     .fneedupdate = {0, 0, 0, 0, 0, 0},
     .logs = {"UPDTInitPatchInfo(#): ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0",
              "UPDTInitPatchInfo(#): flashsize == 0"},
     .editLayout =
         [](FlashLayout &layout) {
             // Points the directory offset at partition 5's record and renames that record. The
             // plan then finds no directory record, reads zero addresses and sizes, and fails on a
             // flash size of 0.
             layout.directoryOffset = layout.directory[5].flashBase;
             layout.directory[5].name = "FIS Dir";
         }},
    {.name = "MissingPartitionRecordFails",
     .files = {{"zImage", Image(100, 3)}},
     .rc = -1,
     .fneedupdate = {0, 1, 0, 0, 0, 0},
     .logs = {"GetIdxByName(#): unknown partition name [rd.gz]",
              "UPDTInitPatchInfo(#): get idx of partition 2 [rd.gz] fail"},
     .editLayout = [](FlashLayout &layout) { layout.directory[2].name = "initrd"; }},
    // A directory rewrite cut off between two moved entries: rd.gz already
    // starts where zImage still ends.
    {.name = "OverlappingRecordsAreRefused",
     .files = {{"zImage", Image(100, 3)}},
     .rc = -1,
     .fneedupdate = {0, 0, 0, 0, 0, 0},
     .logs = {"UPDTInitPatchInfo(#): partitions [zImage] and [rd.gz] overlap",
              "UPDTInitPatchInfo(#): the flash directory is inconsistent"},
     .editLayout =
         [](FlashLayout &layout) {
             // Pins every partition's window to its record's original base and size before rd.gz's
             // record is moved below.
             layout.windows = appliance::FlashWindows{};
             for (size_t i = 0; i < layout.directory.size(); ++i) {
                 (*layout.windows)[i] = {layout.directory[i].flashBase, layout.directory[i].size};
             }
             // rd.gz now starts at 0x60000 − 0x8000 = 0x58000, which is inside zImage's range of
             // 0x20000 to 0x60000.
             layout.directory[2].flashBase -= kBlock / 2;
         }},
    {.name = "RecordBeyondTheFlashIsRefused",
     .files = {{"zImage", Image(100, 3)}},
     .rc = -1,
     .fneedupdate = {0, 0, 0, 0, 0, 0},
     .logs = {"UPDTInitPatchInfo(#): partition [spare] at 0x000D0000 size 0x00010000 lies outside the flash"},
     .editLayout =
         [](FlashLayout &layout) {
             // The array grows by one block, so the record's bytes exist in the simulation. The
             // expected log still has the plan refuse the record at 0xD0000 as outside the flash.
             layout.arraySize += kBlock;
             layout.directory.push_back({.name = "spare", .flashBase = 13 * kBlock, .size = kBlock});
         }},
    {.name = "RecordEndingPastFourGigabytesIsRefused",
     .files = {{"zImage", Image(100, 3)}},
     .rc = -1,
     .fneedupdate = {0, 0, 0, 0, 0, 0},
     .logs = {"UPDTInitPatchInfo(#): partition [spare] at 0x00020000 size 0xFFFF0000 lies outside the flash"},
     .editLayout =
         [](FlashLayout &layout) {
             // 0x20000 + 0xFFFF0000 = 0x100010000, which wraps to 0x10000 in 32 bits. The plan
             // must refuse the record rather than accept the wrapped end.
             layout.directory.push_back({.name = "spare", .flashBase = 2 * kBlock, .size = 0xFFFF0000u});
         }},
    {.name = "ImagesFillingTheFlashExactlyPass",
     .files = FullPackage(0),
     .rc = 0,
     .fneedupdate = {1, 1, 1, 1, 1, 1},
     .logs = {}},
    {.name = "OneBlockMoreThanTheFlashFails",
     .files = FullPackage(1),
     .rc = -1,
     .fneedupdate = {1, 1, 1, 1, 1, 1},
     .logs = {"UPDTInitPatchInfo(#): the binary size exceeds flash size limit(total = 14)"}},
    {.name = "BootLoaderComparisonWithoutCksumFailsThePlan",
     .files = {{"RedBoot.msys", kBootLoader}},
     .rc = -1,
     .fneedupdate = {1, 0, 0, 0, 0, 0},
     .logs = {"UPDTInitPatchInfo(#): cannot compare [RedBoot.msys] with the boot loader in flash"},
     .editLayout = [](FlashLayout &layout) { layout.contents.push_back({0, Bytes(kBootLoader)}); },
     .editSandbox = [](appliance::Sandbox &sandbox) { sandbox.AddFile("/usr/bin/cksum", "", 0644); }},
    {.name = "BootLoaderComparisonWithoutWorkFileFailsThePlan",
     .files = {{"RedBoot.msys", kBootLoader}},
     .rc = -1,
     .fneedupdate = {1, 0, 0, 0, 0, 0},
     .logs = {"updater:# fail to open /tmp/imgbuff.tmp"},
     .editSandbox =
         [](appliance::Sandbox &sandbox) {
             // The hook runs while the sandbox is set up and mounts a read-only tmpfs over /tmp,
             // so the work file cannot be created. The plan fails, and the RedBoot row stays
             // marked.
             sandbox.AddSetupHook([](appliance::SetupContext &context) {
                 if (mount("tmpfs", context.HostPath("/tmp").c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
                     // A failed mount stops the case here rather than letting it run against a
                     // writable /tmp.
                     throw std::runtime_error("cannot mount a read-only /tmp");
                 }
             });
         }},
    // The comparison's copy goes into a file of the run's own, whatever
    // stands at the name the work file once had.
    {.name = "BootLoaderComparedBesideAUserAtTheWorkFilesOldName",
     .files = {{"RedBoot.msys", kBootLoader}},
     .rc = 0,
     .fneedupdate = {0, 0, 0, 0, 0, 0},
     .logs = {"Skipping RedBoot.msys due to the checksum matches"},
     .editLayout = [](FlashLayout &layout) { layout.contents.push_back({0, Bytes(kBootLoader)}); },
     .editSandbox =
         [](appliance::Sandbox &sandbox) { sandbox.AddSetupHook(appliance::PlantingLoop("/tmp/imgbuff.tmp")); },
     .check = [](const PlanResult &, appliance::Sandbox &sandbox) {
         // The file planted at the old work-file name must still stand after the run.
         EXPECT_TRUE(appliance::PlantedFileStands(sandbox, "/tmp/imgbuff.tmp")) << "the user's file was taken";
         // Passing true ignores exactly "imgbuff.tmp", the planted file, and still catches any
         // work file of the run's own.
         EXPECT_FALSE(WorkFileLeft(sandbox, true)) << "work file removed";
     }},
    // Nothing but a regular file of the package is copied or flashed.
    {.name = "BootLoaderThatIsNoFileFailsThePlan",
     .files = {},
     .rc = -1,
     .fneedupdate = {0, 0, 0, 0, 0, 0},
     .logs = {"updater:# refuse [RedBoot.msys] of the package: a directory, not a regular file",
              "UPDTInitPatchInfo(#): file [RedBoot.msys] of the patch package cannot be used"},
     .editSandbox = [](appliance::Sandbox &sandbox) { sandbox.AddDir("/upd@te/RedBoot.msys"); }},
    {.name = "WorkFileLinkIsReplacedNotFollowed",
     .files = {{"RedBoot.msys", kBootLoader}},
     .rc = 0,
     .fneedupdate = {0, 0, 0, 0, 0, 0},
     .logs = {"Skipping RedBoot.msys due to the checksum matches"},
     .editLayout = [](FlashLayout &layout) { layout.contents.push_back({0, Bytes(kBootLoader)}); },
     .editSandbox = [](appliance::Sandbox &sandbox) { sandbox.AddSymlink("/etc/victim", "/tmp/imgbuff.tmp"); },
     .check = [](const PlanResult &, appliance::Sandbox &sandbox) {
         // The symlink at /tmp/imgbuff.tmp points here. The target must still not exist after a
         // run that compared the boot loader.
         EXPECT_FALSE(sandbox.ReadFile("/etc/victim").has_value()) << "nothing written through the link";
     }},
};

class FlashPlanTest : public FlashApplianceTest, public ::testing::WithParamInterface<PlanCase> {};

// The order matters. The layout is edited before UseFlash builds the flash from it, and the images
// are added before editSandbox, so sandbox edits can act on the package.
TEST_P(FlashPlanTest, PlansTheRows)
{
    const PlanCase &c = GetParam();
    FlashLayout layout = PlanLayout();
    if (c.editLayout) {
        c.editLayout(layout);
    }
    UseFlash(layout);
    for (const auto &[file, bytes] : c.files) {
        AddImage(file, bytes);
    }
    if (c.editSandbox) {
        c.editSandbox(sandbox_);
    }
    // RunPlan is given the address of this shared result and fills it; the test reads it
    // afterwards.
    Shared<PlanResult> plan;
    const RunResult result = RunPlan(&*plan);
    // An exit status of 0 only means the run completed. A plan failure shows in rc, so cases
    // expecting −1 still require exit 0 here.
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(plan->rc, c.rc);
    for (int i = 0; i < kMtdPartitions; ++i) {
        // Flags are checked for all six rows, even in failing cases, which pins how far the plan
        // got before it stopped.
        EXPECT_EQ(plan->rows[i].fneedupdate, c.fneedupdate[size_t(i)]) << "row " << i;
    }
    for (const std::string &line : c.logs) {
        // LoggedLike matches with "#" standing for the digits of a source line.
        EXPECT_TRUE(LoggedLike(result, line)) << "missing log line: " << line;
    }
    if (c.check) {
        c.check(*plan, sandbox_);
    }
    // This holds for every case, including the failing ones.
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u) << "the plan never changes the flash";
}

// Each instance is named after its case, so the name must be a valid test name.
INSTANTIATE_TEST_SUITE_P(Cases, FlashPlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

// ---- the resize, on rows alone ----

struct Row {
    const char *part;
    uint32_t startBlock;
    uint32_t sizeBlocks;
    int32_t balance;
};

// The six MTD rows with the given balances, laid out one after the other.
std::vector<PATCH_INFO> Rows(const std::array<int32_t, kMtdPartitions> &balances,
                             const std::array<uint32_t, kMtdPartitions> &blocks)
{
    // Copies the six template MTD rows and then overwrites start, size and balance.
    std::vector<PATCH_INFO> rows(std::begin(kMtdPatchInfo), std::end(kMtdPatchInfo));
    uint32_t start = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Partitions are laid out back to back in directory order, so a row starts at the sum of
        // the blocks before it.
        rows[i].start = start * kBlock;
        rows[i].size = blocks[i] * kBlock;
        rows[i].balance = balances[i];
        start += blocks[i];
    }
    // The zeroed row appended at the end terminates the table, just like the plan's rows.
    rows.push_back({});
    return rows;
}

template <typename Body>
void WithSyslog(Body body)
{
    // The body runs inside the sandbox with syslog captured from its start.
    RunInSandbox([&] {
        DevLogSyslogCapture log;
        ASSERT_TRUE(log.Start());
        // Sets the global erase block size to kBlock before the body, because the rows are
        // measured in kBlock.
        gEraseBlockSize = kBlock;
        body(log);
    });
}

// A hand-built resize scenario. The rows listed in written get fneedupdate = 1 before the call.
struct ResizeCase {
    const char *name;
    std::array<int32_t, kMtdPartitions> balances;
    std::array<uint32_t, kMtdPartitions> blocks;
    std::vector<size_t> written;  // the rows to be written
    // Per row: balance, resize, start, size (blocks), fneedupdate.
    std::vector<std::array<int64_t, 5>> expected;
    // The kernel's partition lies behind the ramdisk's in flash.
    bool kernelBehindRamdisk = false;
};

// Row 1 is 3 blocks short. Row 0 gives 2 blocks (4 → 2), and row 2 gives 1 (4 → 3, balance 2 → 1).
// Row 1 then grows to 7 blocks starting at block 2, and row 2 shifts to block 9. Both rows that
// give blocks are marked for writing. Rows 3 to 5 stay at blocks 12, 13 and 14.
const ResizeCase kResizeCases[] = {
    {.name = "MovesBlocksFromTheRichestRowsAndShiftsThePartitionsBehind",
     .balances = {2, -3, 2, 0, 0, 0},
     .blocks = {4, 4, 4, 1, 1, 1},
     .written = {1},
     .expected = {{0, -2, 0, 2, 1}, {0, 3, 2, 7, 1}, {1, -1, 9, 3, 1}, {0, 0, 12, 1, 0}, {0, 0, 13, 1, 0},
                  {0, 0, 14, 1, 0}}},
    // A directory may list the kernel before the ramdisk that lies in front
    // of it in flash: the partitions that move are those behind the kernel
    // in flash, and the fixed ones behind both stay where they are.
    {.name = "ShiftsThePartitionsBehindInFlashOrder",
     .balances = {2, -3, 2, 0, 0, 0},
     .blocks = {4, 8, 8, 1, 1, 1},
     .written = {0, 1, 2},
     .expected = {{0, -2, 0, 2, 1}, {0, 3, 9, 11, 1}, {1, -1, 2, 7, 1}, {0, 0, 20, 1, 0}, {0, 0, 21, 1, 0},
                  {0, 0, 22, 1, 0}},
     .kernelBehindRamdisk = true},
    // A partition that no image rewrites keeps its data where it is, however
    // few blocks that data leaves it ("RedBoot Config" smaller than one
    // erase block): it takes no block, and holds no resize of the others
    // back.
    {.name = "KeptPartitionsShortOfBlocksNeitherTakeBlocksNorHoldTheResizeBack",
     .balances = {3, -1, -1, 0, -1, 0},
     .blocks = {4, 4, 4, 1, 1, 1},
     .written = {0, 1},
     .expected = {{2, -1, 0, 3, 1}, {0, 1, 3, 5, 1}, {-1, 0, 8, 4, 0}, {0, 0, 12, 1, 0}, {-1, 0, 13, 1, 0},
                  {0, 0, 14, 1, 0}}},
};

class FlashResizeCaseTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(FlashResizeCaseTest, MovesBlocksAndShiftsThePartitions)
{
    // In the third case, row 0 gives one block (4 → 3), row 1 grows to 5, and row 2 shifts to
    // block 8 while keeping its 4 blocks, balance −1 and fneedupdate 0.
    const ResizeCase &c = GetParam();
    WithSyslog([&c](DevLogSyslogCapture &log) {
        std::vector<PATCH_INFO> rows = Rows(c.balances, c.blocks);
        // With 8-block partitions, the kernel now starts at block 12 and the ramdisk at block 4.
        // The expected result has the kernel grow from 8 to 11 at block 9 and the ramdisk shrink
        // from 8 to 7 at block 2, while blocks 20 to 22 keep the fixed rows.
        if (c.kernelBehindRamdisk) {
            std::swap(rows[1].start, rows[2].start);
        }
        for (size_t i : c.written) {
            rows[i].fneedupdate = 1;
        }
        // The row count excludes the terminator.
        ASSERT_EQ(ErrUPDTAdjustPartitionSize(rows.data(), kMtdPartitions), 0);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // Starts and sizes are divided into blocks so they compare directly with the expected
            // tuples.
            const std::array<int64_t, 5> got = {rows[i].balance, rows[i].resize, rows[i].start / kBlock,
                                                rows[i].size / kBlock, rows[i].fneedupdate};
            EXPECT_EQ(got, c.expected[i]) << rows[i].part;
        }
        // A successful resize logs nothing.
        EXPECT_TRUE(log.Take().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, FlashResizeCaseTest, ::testing::ValuesIn(kResizeCases),
                         [](const ::testing::TestParamInfo<ResizeCase> &info) { return std::string(info.param.name); });

TEST(FlashResizeTest, FailsWhenNoOtherRowHasBlocksToSpare)
{
    WithSyslog([](DevLogSyslogCapture &log) {
        // Row 1 is one block short. The only spare blocks are in rows 3 to 5, and the case expects
        // them not to cover the deficit, which logs exactly one line.
        std::vector<PATCH_INFO> rows = Rows({0, -1, 0, 3, 3, 3}, {4, 4, 4, 4, 4, 4});
        rows[1].fneedupdate = 1;
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(rows.data(), kMtdPartitions), -1);
        const std::vector<std::string> texts = log.TakeTexts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(MatchesPattern(texts[0], "ErrUPDTAdjustPartitionSize(#): negative balance"))
            << texts[0];
    });
}

TEST(FlashResizeTest, FixedPartitionShortOfBlocksFailsBeforeAnyRowChanges)
{
    WithSyslog([](DevLogSyslogCapture &log) {
        // Row 3, the fixed partition in the test's name, is one block short while rows 1 and 2
        // have blocks to spare.
        std::vector<PATCH_INFO> rows = Rows({-1, 3, 3, -1, 0, 0}, {4, 4, 4, 1, 1, 1});
        rows[0].fneedupdate = 1;
        rows[3].fneedupdate = 1;
        const std::vector<PATCH_INFO> before = rows;
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(rows.data(), kMtdPartitions), -1);
        // Compares every byte of all seven rows, terminator included, so no field of any row may
        // change before the failure.
        EXPECT_EQ(memcmp(rows.data(), before.data(), rows.size() * sizeof(PATCH_INFO)), 0) << "rows untouched";
        const std::vector<std::string> texts = log.TakeTexts();
        ASSERT_FALSE(texts.empty());
        EXPECT_TRUE(MatchesPattern(texts.back(), "ErrUPDTAdjustPartitionSize(#): negative balance"));
    });
}

TEST(FlashLookupTest, NamesMatchWithoutRegardToCase)
{
    WithSyslog([](DevLogSyslogCapture &log) {
        // Loads the MTD name tables that the lookups below depend on.
        LoadMtdTables();
        // The name matches "RedBoot Config" regardless of case.
        EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
        EXPECT_EQ(SzUPDTGetDeviceByName("kernel"), nullptr);
        EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
        EXPECT_EQ(UPDTIsFixedPartition("VENDOR"), 1);
        EXPECT_EQ(UPDTIsFixedPartition("RedBoot"), 0);
        FIS_DIRECTORY_RECORD records[2] = {};
        memcpy(records[0].name, "zImage", 6);
        // The 16-character name fills the field, so the lookup must bound its comparison at the
        // field width. The expected results match the full 16 characters regardless of case and
        // refuse a 17-character name.
        memcpy(records[1].name, "0123456789abcdef", 16);  // fills the field, no zero
        EXPECT_EQ(GetIdxByName("ZIMAGE", records, 2), 0);
        EXPECT_EQ(GetIdxByName("0123456789ABCDEF", records, 2), 1);
        EXPECT_EQ(GetIdxByName("0123456789abcdefg", records, 2), -1);
        // A count of 0 finds nothing.
        EXPECT_EQ(GetIdxByName("zImage", records, 0), -1);
        const std::vector<std::string> texts = log.TakeTexts();
        // Four texts are logged, but only the first two are pinned.
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_TRUE(MatchesPattern(texts[0], "SzUPDTGetDeviceByName(#): unknown partition name [kernel]"));
        EXPECT_TRUE(MatchesPattern(texts[1], "SzUPDTGetDeviceByName(#): parameter error"));
    });
}

}  // namespace
}  // namespace vela::test
