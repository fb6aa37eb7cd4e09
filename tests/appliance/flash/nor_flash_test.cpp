/*
 * Tests for NorFlash, each building a fresh flash, mostly from SmallLayout, and checking it
 * through the inspection calls: windows laid out from the RedBoot directory, NOR rules (writes
 * only clear bits, erases must be aligned and within the window), locking, the placement and
 * entry-rewrite requests, injected faults, the log, snapshots, sharing with forked children, and
 * stops. Device offsets in the expectations turn into absolute ones by adding the window's start,
 * so mtd1 begins at 2 * kBlock, mtd2 at 6 * kBlock and mtd3 at 10 * kBlock. RunStopped forks a
 * two-level branch so that a stop's SIGKILL of the whole branch can be observed.
 */
#include "nor_flash.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "mtd_abi.h"

namespace vela::appliance {
namespace {

// One erase block of 4096 bytes; every offset and size in these tests is written as a multiple or
// fraction of it.
constexpr uint32_t kBlock = 0x1000;

// RedBoot 2 blocks, zImage 4, rd.gz 4, vendor 2, RedBoot Config 1,
// FIS Directory 1, and two spare blocks: 16 blocks.
FlashLayout SmallLayout()
{
    // Windows come out as mtd0 blocks 0–1, mtd1 2–5, mtd2 6–9, mtd3 10–11, mtd4 block 12 and mtd5
    // (the directory) block 13, with blocks 14 and 15 left unused.
    return SixPartitionLayout(kBlock, {2, 4, 4, 2, 1, 1}, 2);
}

// Byte i is seed + 7 * i modulo 256, e.g. seed 3 gives 3, 10, 17; since 7 is odd, a value repeats
// only after 256 bytes, so a shifted or misplaced copy shows.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = uint8_t(seed + i * 7);
    }
    return bytes;
}

// Asks for an erase through MEMERASE with start and length counted from the device's window start;
// the result is Ioctl's 0 or -errno.
int EraseRequest(NorFlash &flash, int device, uint32_t start, uint32_t length)
{
    EraseInfoUser info{start, length};
    return flash.Ioctl(device, kMemErase, &info);
}

// mtd5 holds the directory as 256-byte records, so record 1 starts at byte 256 and the end marker
// after six records sits at 6 * 256.
TEST(NorFlashLayout, WindowsFollowTheDirectoryAndTheDirectoryLivesInItsOwnPartition)
{
    NorFlash flash(SmallLayout());
    EXPECT_EQ(flash.arraySize(), 16 * kBlock);
    EXPECT_EQ(flash.Window(0), (FlashWindow{0, 2 * kBlock}));
    EXPECT_EQ(flash.Window(1), (FlashWindow{2 * kBlock, 4 * kBlock}));
    EXPECT_EQ(flash.Window(5), (FlashWindow{13 * kBlock, kBlock}));

    const std::vector<uint8_t> dir = flash.DeviceBytes(5);
    // Record 1, "zImage": name, then little-endian flash base and size.
    const uint8_t *zImage = dir.data() + 256;
    EXPECT_STREQ(reinterpret_cast<const char *>(zImage), "zImage");
    // Flash base 0x2000 little-endian at bytes 16–19 gives 0x00 at 16 and 0x20 at 17; size 0x4000
    // at bytes 24–27 puts 0x40 at 25.
    EXPECT_EQ(zImage[16], 0x00);
    EXPECT_EQ(zImage[17], 0x20);  // flash base 0x2000
    EXPECT_EQ(zImage[25], 0x40);  // size 0x4000
    EXPECT_EQ(dir[6 * 256], kErasedByte) << "end of directory";

    std::vector<FisRecord> records = flash.Directory();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[4].name, "RedBoot Config");
    EXPECT_EQ(records[4].flashBase, 12 * kBlock);
    // Outside the directory the array is erased.
    EXPECT_EQ(flash.Bytes(0, 2 * kBlock), std::vector<uint8_t>(2 * kBlock, kErasedByte));
}

// Only window 5 is given, so mtd0 to mtd4 get zero-sized windows; the directory goes to block 7
// and three content bytes to block 1, where the fourth byte stays erased.
TEST(NorFlashLayout, ExplicitWindowsDirectoryOffsetAndContents)
{
    FlashLayout layout;
    layout.arraySize = 8 * kBlock;
    layout.eraseBlockSize = kBlock;
    layout.directory = {{.name = "RedBoot", .flashBase = 0, .size = kBlock}};
    layout.windows = FlashWindows{};
    (*layout.windows)[5] = {7 * kBlock, kBlock};
    layout.directoryOffset = 7 * kBlock;
    layout.contents = {{kBlock, {1, 2, 3}}};
    NorFlash flash(layout);
    EXPECT_EQ(flash.Directory().size(), 1u);
    EXPECT_EQ(flash.DeviceBytes(5)[0], 'R');
    EXPECT_EQ(flash.Window(0).size, 0u);
    EXPECT_EQ(flash.Bytes(kBlock, 4), (std::vector<uint8_t>{1, 2, 3, kErasedByte}));
}

// Each case spoils one field of a fresh SmallLayout and expects the constructor to throw; a
// 16-character name is refused, and content placed at the last byte with two bytes ends one byte
// past the 16-block array.
TEST(NorFlashLayout, LayoutsThatDoNotFitAreRefused)
{
    struct Case {
        const char *what;
        void (*spoil)(FlashLayout &);
    };
    const Case cases[] = {
        {"no erase block size", [](FlashLayout &l) { l.eraseBlockSize = 0; }},
        {"record beyond the array", [](FlashLayout &l) { l.directory[1].size = 64 * kBlock; }},
        {"name of 16 characters", [](FlashLayout &l) { l.directory[2].name = "0123456789abcdef"; }},
        {"no FIS Directory record", [](FlashLayout &l) { l.directory[5].name = "other"; }},
        {"content beyond the array", [](FlashLayout &l) { l.contents = {{16 * kBlock - 1, {1, 2}}}; }},
    };
    for (const Case &c : cases) {
        FlashLayout layout = SmallLayout();
        c.spoil(layout);
        EXPECT_THROW(NorFlash flash(layout), std::invalid_argument) << c.what;
    }
}

// The second write ANDs into the first: 0xF0 & 0x3C = 0x30, 0x0F & 0xFF = 0x0F, 0xAA & 0x55 =
// 0x00. Erasing mtd1's first block, absolute 2 * kBlock, sets all bits back to 0xFF.
TEST(NorFlashRules, AWriteOnlyClearsBitsAndAnEraseSetsThemAgain)
{
    NorFlash flash(SmallLayout());
    const uint8_t first[] = {0xF0, 0x0F, 0xAA};
    const uint8_t second[] = {0x3C, 0xFF, 0x55};
    ASSERT_EQ(flash.Write(1, 10, first), 3);
    ASSERT_EQ(flash.Write(1, 10, second), 3);
    EXPECT_EQ(flash.Bytes(2 * kBlock + 10, 3), (std::vector<uint8_t>{0x30, 0x0F, 0x00}));

    ASSERT_EQ(EraseRequest(flash, 1, 0, kBlock), 0);
    EXPECT_EQ(flash.Bytes(2 * kBlock + 10, 3), (std::vector<uint8_t>(3, kErasedByte)));
}

// mtd1 is four blocks long. A length of 0 is accepted and erases nothing; misaligned starts or
// lengths and ranges reaching past the window are refused with no byte changed.
TEST(NorFlashRules, EraseMustBeAlignedAndInsideTheWindow)
{
    struct Case {
        uint32_t start;
        uint32_t length;
        int result;
    };
    const Case cases[] = {
        {0, 4 * kBlock, 0},
        {kBlock, 3 * kBlock, 0},
        {0, 0, 0},
        {0x800, kBlock, -EINVAL},         // start inside a block
        {0, kBlock + 1, -EINVAL},          // length not whole blocks
        {kBlock, 4 * kBlock, -EINVAL},     // ends beyond the window
        {4 * kBlock, kBlock, -EINVAL},     // starts at the window's end
        {0, 5 * kBlock, -EINVAL},
    };
    for (const Case &c : cases) {
        NorFlash flash(SmallLayout());
        // The whole array is zeroed first so that erased bytes stand out as 0xFF against the rest.
        const std::vector<uint8_t> zeros(flash.arraySize(), 0);
        flash.SetBytes(0, zeros);
        EXPECT_EQ(EraseRequest(flash, 1, c.start, c.length), c.result) << c.start << "+" << c.length;
        std::vector<uint8_t> expected = zeros;
        if (c.result == 0) {
            // Only the erased range, mtd1's start 2 * kBlock plus the request's start, becomes
            // 0xFF.
            std::fill_n(expected.begin() + 2 * kBlock + c.start, c.length, kErasedByte);
        }
        EXPECT_EQ(flash.Bytes(0, flash.arraySize()), expected) << c.start << "+" << c.length;
    }
}

// Replacing all windows leaves mtd1 starting at 0x800: device offset 0 is absolute 0x800, inside
// block 0, and is refused, while device offset 0x800 is absolute 0x1000, a block boundary, and
// succeeds.
TEST(NorFlashRules, AlignmentCountsInFlashNotInTheWindow)
{
    FlashLayout layout = SmallLayout();
    layout.windows = FlashWindows{};
    (*layout.windows)[1] = {0x800, 2 * kBlock};
    NorFlash flash(layout);
    EXPECT_EQ(EraseRequest(flash, 1, 0, kBlock), -EINVAL);
    EXPECT_EQ(EraseRequest(flash, 1, 0x800, kBlock), 0);
}

// A read at or past the window's end returns 0 like end of file, but a write there gets -ENOSPC; a
// write that crosses the end is cut to the 16 bytes that fit and does not spill into zImage.
TEST(NorFlashRules, ReadsAndWritesStopAtTheWindowsEnd)
{
    NorFlash flash(SmallLayout());
    std::vector<uint8_t> buffer(64, 0);
    const uint32_t size = 2 * kBlock;  // mtd0
    EXPECT_EQ(flash.Read(0, size - 16, buffer), 16);
    EXPECT_EQ(flash.Read(0, size, buffer), 0);
    EXPECT_EQ(flash.Read(0, size + 100, buffer), 0);

    const std::vector<uint8_t> zeros(64, 0);
    EXPECT_EQ(flash.Write(0, size - 16, zeros), 16);
    EXPECT_EQ(flash.Write(0, size, zeros), -ENOSPC);
    EXPECT_EQ(flash.Bytes(size - 16, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(flash.Bytes(size, 64), std::vector<uint8_t>(64, kErasedByte)) << "zImage untouched";
}

// Opening with O_TRUNC and truncating to 0 both report success, while the snapshot, which holds
// array, windows and directory, stays equal.
TEST(NorFlashRules, TruncationIsAcceptedAndChangesNothing)
{
    NorFlash flash(SmallLayout());
    const std::vector<uint8_t> data = Pattern(100, 1);
    flash.SetBytes(2 * kBlock, data);
    const FlashSnapshot before = flash.Dump();
    EXPECT_EQ(flash.Open(1, O_WRONLY | O_CREAT | O_TRUNC), 0);
    EXPECT_EQ(flash.Truncate(1, 0), 0);
    EXPECT_EQ(flash.Dump(), before);
}

// The reported size is mtd2's window, four blocks, not the whole array; write size 1 and no
// out-of-band area.
TEST(NorFlashRequests, GetInfoDescribesTheWindow)
{
    NorFlash flash(SmallLayout());
    MtdInfoUser info{};
    ASSERT_EQ(flash.Ioctl(2, kMemGetInfo, &info), 0);
    EXPECT_EQ(info.type, kMtdNorFlash);
    EXPECT_EQ(info.size, 4 * kBlock);
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.writesize, 1u);
    EXPECT_EQ(info.oobsize, 0u);
}

// The lock range is relative to mtd1, so device block 1 is absolute block 3. A write overlapping
// the locked block by even four bytes is refused, and an erase covering it is refused as a whole.
TEST(NorFlashRequests, ALockedRangeRefusesEraseAndWriteUntilUnlocked)
{
    NorFlash flash(SmallLayout());
    EraseInfoUser range{kBlock, kBlock};
    ASSERT_EQ(flash.Ioctl(1, kMemLock, &range), 0);
    EXPECT_TRUE(flash.IsLocked(3 * kBlock));
    EXPECT_FALSE(flash.IsLocked(2 * kBlock));

    const std::vector<uint8_t> zeros(8, 0);
    EXPECT_EQ(flash.Write(1, kBlock + 4, zeros), -EROFS);
    EXPECT_EQ(flash.Write(1, kBlock - 4, zeros), -EROFS) << "a write reaching into the locked block";
    EXPECT_EQ(flash.Write(1, 0, zeros), 8);
    EXPECT_EQ(EraseRequest(flash, 1, 0, 4 * kBlock), -EROFS);
    EXPECT_EQ(flash.Bytes(2 * kBlock, 8), zeros) << "a refused erase erases nothing";

    EraseInfoUser whole{0, 4 * kBlock};
    ASSERT_EQ(flash.Ioctl(1, kMemUnlock, &whole), 0);
    EXPECT_EQ(flash.Write(1, kBlock + 4, zeros), 8);
    EXPECT_EQ(EraseRequest(flash, 1, 0, 4 * kBlock), 0);

    // A lock range of five blocks runs past mtd1's four-block window and is refused.
    EraseInfoUser outside{0, 5 * kBlock};
    EXPECT_EQ(flash.Ioctl(1, kMemLock, &outside), -EINVAL);
}

// Placement moves mtd1's window to blocks 5–7. GetInfo, Read and Write then follow the new window:
// the last four bytes at device offset 3 * kBlock - 4 land at absolute 8 * kBlock - 4, while the
// directory record is left alone.
TEST(NorFlashRequests, PlacementMovesTheWindowForInfoReadAndWrite)
{
    NorFlash flash(SmallLayout());
    flash.SetBytes(5 * kBlock, Pattern(16, 3));
    PartitionPlacement placement{5 * kBlock, 3 * kBlock};
    ASSERT_EQ(flash.Ioctl(1, kPlacePartition, &placement), 0);
    EXPECT_EQ(flash.Window(1), (FlashWindow{5 * kBlock, 3 * kBlock}));

    MtdInfoUser info{};
    ASSERT_EQ(flash.Ioctl(1, kMemGetInfo, &info), 0);
    EXPECT_EQ(info.size, 3 * kBlock);
    std::vector<uint8_t> got(16);
    ASSERT_EQ(flash.Read(1, 0, got), 16);
    EXPECT_EQ(got, Pattern(16, 3));
    const std::vector<uint8_t> zeros(4, 0);
    ASSERT_EQ(flash.Write(1, 3 * kBlock - 4, zeros), 4);
    EXPECT_EQ(flash.Bytes(8 * kBlock - 4, 4), zeros);
    EXPECT_EQ(flash.Directory()[1].flashBase, 2 * kBlock) << "the directory is the driver's other request";

    // Blocks 15 plus 2 end past the 16-block array, and a zero size is refused; neither failure
    // moves the window placed before.
    PartitionPlacement beyond{15 * kBlock, 2 * kBlock};
    EXPECT_EQ(flash.Ioctl(1, kPlacePartition, &beyond), -EINVAL);
    PartitionPlacement empty{0, 0};
    EXPECT_EQ(flash.Ioctl(1, kPlacePartition, &empty), -EINVAL);
    EXPECT_EQ(flash.Window(1), (FlashWindow{5 * kBlock, 3 * kBlock}));
}

// Builds a directory-entry rewrite record; a name of 16 or more characters fills the field with no
// terminator, which the refusal test relies on.
FisEntryInfo Entry(const char *name, uint32_t base, uint32_t size, uint32_t length)
{
    FisEntryInfo entry{};
    // The field holds up to 16 characters without a terminator.
    const std::string_view text(name);
    std::memcpy(entry.name, text.data(), std::min(text.size(), sizeof(entry.name)));
    entry.flashBase = base;
    entry.size = size;
    entry.dataLength = length;
    return entry;
}

// The name matches regardless of case: "RD.GZ" finds record 2, whose name stays "rd.gz". Memory
// base and entry point set in the layout must survive the rewrite.
TEST(NorFlashRequests, EntryRewriteChangesTheThreeFieldsOfTheNamedRecord)
{
    FlashLayout layout = SmallLayout();
    layout.directory[2].memBase = 0x8000;
    layout.directory[2].entryPoint = 0x8040;
    NorFlash flash(layout);
    std::vector<uint8_t> before = flash.DeviceBytes(5);

    FisEntryInfo entry = Entry("RD.GZ", 7 * kBlock, 3 * kBlock, 1234);
    ASSERT_EQ(flash.Ioctl(5, kSetFisEntry, &entry), 0);
    const FisRecord record = flash.Directory()[2];
    EXPECT_EQ(record.name, "rd.gz") << "the name as the directory spells it";
    EXPECT_EQ(record.flashBase, 7 * kBlock);
    EXPECT_EQ(record.size, 3 * kBlock);
    EXPECT_EQ(record.dataLength, 1234u);
    EXPECT_EQ(record.memBase, 0x8000u);
    EXPECT_EQ(record.entryPoint, 0x8040u);

    std::vector<uint8_t> after = flash.DeviceBytes(5);
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            // Record 2 starts at byte 512; only bytes 16–19, 24–27 and 32–35 of it, holding the
            // flash base, size and data length the request sets, may differ afterwards.
            EXPECT_TRUE((i >= 512 + 16 && i < 512 + 20) || (i >= 512 + 24 && i < 512 + 28) ||
                        (i >= 512 + 32 && i < 512 + 36))
                << "byte " << i;
            ++changed;
        }
    }
    EXPECT_GT(changed, 0u);
    EXPECT_EQ(flash.Window(2), (FlashWindow{6 * kBlock, 4 * kBlock})) << "the window is the other request";
}

// Each refused request must leave the whole snapshot unchanged, checked once at the end.
TEST(NorFlashRequests, EntryRewriteRefusals)
{
    NorFlash flash(SmallLayout());
    const FlashSnapshot before = flash.Dump();
    FisEntryInfo known = Entry("zImage", 0, kBlock, 1);
    EXPECT_EQ(flash.Ioctl(1, kSetFisEntry, &known), -EINVAL) << "sent to a device without the directory";
    FisEntryInfo unknown = Entry("kernel", 0, kBlock, 1);
    EXPECT_EQ(flash.Ioctl(5, kSetFisEntry, &unknown), -ENOENT);
    FisEntryInfo unterminated = Entry("0123456789abcdef", 0, kBlock, 1);
    EXPECT_EQ(flash.Ioctl(5, kSetFisEntry, &unterminated), -EINVAL);
    uint32_t other = 0;
    // A request number the flash does not handle gets -ENOTTY.
    EXPECT_EQ(flash.Ioctl(5, 0x80044D1A, &other), -ENOTTY);
    EXPECT_EQ(flash.Dump(), before);
}

// Each fault names one call of one op on one device, so the writes around it succeed and another
// device's writes are counted apart.
TEST(NorFlashFaults, EachKindActsOnTheChosenCallOnly)
{
    NorFlash flash(SmallLayout());
    const std::vector<uint8_t> zeros(16, 0);
    std::vector<uint8_t> buffer(16);

    flash.AddFault({.device = 1, .op = FlashOp::Write, .call = 2, .kind = FaultKind::Errno, .error = EIO});
    EXPECT_EQ(flash.Write(1, 0, zeros), 16);
    EXPECT_EQ(flash.Write(1, 16, zeros), -EIO);
    EXPECT_EQ(flash.Bytes(2 * kBlock + 16, 16), std::vector<uint8_t>(16, kErasedByte)) << "a failed write stores nothing";
    EXPECT_EQ(flash.Write(1, 16, zeros), 16);
    EXPECT_EQ(flash.Write(2, 0, zeros), 16) << "another device counts its own calls";

    flash.ClearFaults();
    // Call counts restart with ResetLog, so the following faults at call 1 fire on the next write
    // of their device.
    flash.ResetLog();
    flash.AddFault({.device = 2, .op = FlashOp::Write, .call = 1, .kind = FaultKind::ShortWrite, .count = 5});
    EXPECT_EQ(flash.Write(2, 100, zeros), 5);
    // The short write at mtd2 offset 100 stores only bytes 100–104; byte 105, absolute 6 * kBlock
    // + 105, is still erased.
    EXPECT_EQ(flash.Bytes(6 * kBlock + 105, 1)[0], kErasedByte);

    flash.AddFault({.device = 3, .op = FlashOp::Write, .call = 1, .kind = FaultKind::StuckBit, .offset = 4, .mask = 0x10});
    EXPECT_EQ(flash.Write(3, 0, zeros), 16);
    EXPECT_EQ(flash.Bytes(10 * kBlock, 6), (std::vector<uint8_t>{0, 0, 0, 0, 0x10, 0}));

    // Byte 2 reads as 0 XOR 0x80; the flash byte stays 0, and the second read, call 2, is clean.
    flash.AddFault({.device = 3, .op = FlashOp::Read, .call = 1, .kind = FaultKind::CorruptRead, .offset = 2, .mask = 0x80});
    ASSERT_EQ(flash.Read(3, 0, buffer), 16);
    EXPECT_EQ(buffer[2], 0x80);
    EXPECT_EQ(flash.Bytes(10 * kBlock + 2, 1)[0], 0) << "the flash itself is intact";
    ASSERT_EQ(flash.Read(3, 0, buffer), 16);
    EXPECT_EQ(buffer[2], 0);
}

// A cell that cannot be cleared: the same byte of the device, whichever
// write reaches it and wherever that write starts.
TEST(NorFlashFaults, StuckCellKeepsItsBitsInEveryWriteThatCoversIt)
{
    // The stuck cell is mtd1 byte 20, absolute 2 * kBlock + 20. A write covering bytes 16–31
    // leaves 0x04 there, a write over 0–15 never reaches it, and after an erase data 0xF4, which
    // already has bit 0x04, is stored unchanged.
    NorFlash flash(SmallLayout());
    const std::vector<uint8_t> zeros(16, 0);
    flash.AddFault({.device = 1, .op = FlashOp::Write, .call = 0, .kind = FaultKind::StuckCell, .offset = 20, .mask = 0x04});

    EXPECT_EQ(flash.Write(1, 16, zeros), 16);
    EXPECT_EQ(flash.Bytes(2 * kBlock + 19, 3), (std::vector<uint8_t>{0, 0x04, 0}));
    EXPECT_EQ(flash.Write(1, 0, zeros), 16) << "a write that ends before the cell";
    EXPECT_EQ(flash.Bytes(2 * kBlock, 16), zeros);
    ASSERT_EQ(EraseRequest(flash, 1, 0, kBlock), 0);
    const std::vector<uint8_t> data = {0x0F, 0xF4, 0x00};
    EXPECT_EQ(flash.Write(1, 19, data), 3) << "a second write, starting elsewhere";
    EXPECT_EQ(flash.Bytes(2 * kBlock + 19, 3), data) << "data that sets the bit itself is stored as it is";
    // The same offset on mtd2 takes the zero write.
    EXPECT_EQ(flash.Write(2, 16, zeros), 16);
    EXPECT_EQ(flash.Bytes(6 * kBlock + 20, 1)[0], 0) << "other devices are sound";
}

// Call 0 with kAnyDevice makes every call of the op on every device fail, so both rounds get
// EBUSY, and the snapshot shows nothing changed. Open is not faulted and still succeeds.
TEST(NorFlashFaults, ErrnoForEveryKindOfRequestAndForEveryCall)
{
    struct Case {
        FlashOp op;
        unsigned request;
    };
    const Case cases[] = {
        {FlashOp::GetInfo, kMemGetInfo}, {FlashOp::Erase, kMemErase},  {FlashOp::Lock, kMemLock},
        {FlashOp::Unlock, kMemUnlock},   {FlashOp::Place, kPlacePartition}, {FlashOp::SetEntry, kSetFisEntry},
    };
    for (const Case &c : cases) {
        NorFlash flash(SmallLayout());
        flash.AddFault({.device = kAnyDevice, .op = c.op, .call = 0, .error = EBUSY});
        const FlashSnapshot before = flash.Dump();
        for (int round = 0; round < 2; ++round) {
            uint8_t record[64] = {};
            FisEntryInfo entry = Entry("zImage", 0, kBlock, 1);
            PartitionPlacement placement{0, kBlock};
            EraseInfoUser range{0, kBlock};
            // Each request gets a record of the kind it reads; GetInfo writes into a 64-byte
            // zeroed buffer.
            void *data = c.op == FlashOp::SetEntry ? static_cast<void *>(&entry)
                         : c.op == FlashOp::Place  ? static_cast<void *>(&placement)
                         : c.op == FlashOp::GetInfo ? static_cast<void *>(record)
                                                    : static_cast<void *>(&range);
            EXPECT_EQ(flash.Ioctl(5, c.request, data), -EBUSY) << FlashOpName(c.op);
        }
        EXPECT_EQ(flash.Dump(), before) << FlashOpName(c.op);
        EXPECT_EQ(flash.Open(5, O_RDWR), 0);
    }
    NorFlash flash(SmallLayout());
    // A fault at call 1 of Open fires only on the first open; the second succeeds.
    flash.AddFault({.device = 0, .op = FlashOp::Open, .call = 1, .error = ENOENT});
    EXPECT_EQ(flash.Open(0, O_RDONLY), -ENOENT);
    EXPECT_EQ(flash.Open(0, O_RDONLY), 0);
}

TEST(NorFlashLog, RecordsEveryCallWithItsNumberAndResult)
{
    NorFlash flash(SmallLayout());
    const std::vector<uint8_t> data(8, 0);
    flash.Open(4, O_RDWR);
    flash.Write(4, 0, data);
    flash.Write(4, 8, data);
    // A length of 3 is not a whole block, so this erase fails with -EINVAL, yet it is logged like
    // any call.
    EraseRequest(flash, 4, 0, 3);
    FisEntryInfo entry = Entry("vendor", 10 * kBlock, 2 * kBlock, 77);
    flash.Ioctl(5, kSetFisEntry, &entry);

    // Five calls give five entries in call order; the second write is call 2 of Write on mtd4,
    // with its offset 8 and 8 bytes moved, and the SetEntry entry carries the name.
    const std::vector<FlashLogEntry> log = flash.Log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].op, FlashOp::Open);
    EXPECT_EQ(log[2].op, FlashOp::Write);
    EXPECT_EQ(log[2].call, 2u);
    EXPECT_EQ(log[2].offset, 8u);
    EXPECT_EQ(log[2].result, 8);
    EXPECT_EQ(log[3].op, FlashOp::Erase);
    EXPECT_EQ(log[3].result, -EINVAL);
    EXPECT_EQ(log[4].device, 5);
    EXPECT_STREQ(log[4].name, "vendor");
    EXPECT_EQ(flash.CallCount(4, FlashOp::Write), 2u);

    flash.ResetLog();
    EXPECT_TRUE(flash.Log().empty());
    EXPECT_EQ(flash.CallCount(4, FlashOp::Write), 0u);
}

// The write lands at mtd1's 0x2000 plus 0x10, reported as 0x2010; the placement moves mtd2 and the
// rewrite changes record 1.
TEST(NorFlashDump, TellsWhatChanged)
{
    NorFlash flash(SmallLayout());
    const FlashSnapshot before = flash.Dump();
    EXPECT_EQ(DescribeDifference(before, flash.Dump()), "");

    const uint8_t zero[] = {0};
    flash.Write(1, 0x10, zero);
    PartitionPlacement placement{0, kBlock};
    flash.Ioctl(2, kPlacePartition, &placement);
    FisEntryInfo entry = Entry("zImage", 0, kBlock, 1);
    flash.Ioctl(5, kSetFisEntry, &entry);
    const FlashSnapshot after = flash.Dump();
    EXPECT_NE(after, before);
    const std::string text = DescribeDifference(before, after);
    EXPECT_NE(text.find("at 0x2010"), std::string::npos) << text;
    EXPECT_NE(text.find("mtd2 window"), std::string::npos) << text;
    EXPECT_NE(text.find("directory record 1"), std::string::npos) << text;
}

// The child writes and locks through the same object; because the state is one shared mapping, the
// parent sees the bytes, the lock and the child's call count.
TEST(NorFlashSharing, AChildsWritesAreSeenByTheParent)
{
    NorFlash flash(SmallLayout());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::vector<uint8_t> data = Pattern(32, 9);
        EraseInfoUser range{0, kBlock};
        const bool ok = flash.Write(2, 0, data) == 32 && flash.Ioctl(0, kMemLock, &range) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(flash.DeviceBytes(2).size(), 4 * kBlock);
    EXPECT_EQ(flash.Bytes(6 * kBlock, 32), Pattern(32, 9));
    EXPECT_TRUE(flash.IsLocked(0));
    EXPECT_EQ(flash.CallCount(2, FlashOp::Write), 1u);
}


// A child runs `changes`, one call each, with the stop armed; the test
// waits for its end. The child's own child makes the changes, so that the
// whole branch below the test must die.
int RunStopped(NorFlash &flash, const FlashStop &stop, const std::vector<std::function<void()>> &changes)
{
    // Arming before the fork lets every process in the branch see the same stop and change count;
    // a pipe failure returns -1 with the stop still armed.
    flash.ArmStop(stop);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The grandchild makes the changes and exits 0 only if none of them killed it.
        if (fork() == 0) {
            for (const auto &change : changes) {
                change();
            }
            _exit(0);
        }
        close(pipeFds[1]);
        int status = 0;
        // If the middle child outlives its grandchild, its exit code 3 shows it was not killed
        // with the branch.
        wait(&status);
        _exit(3);
    }
    // The parent keeps only the read end; the grandchild's inherited write end keeps the pipe open
    // while it lives.
    close(pipeFds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Reading until end of file waits for every holder of the write end to be gone, so the
    // grandchild has died before the flash is inspected.
    char byte;
    // The end of the pipe: the grandchild, which holds it too, is gone.
    while (read(pipeFds[0], &byte, 1) > 0) {
    }
    close(pipeFds[0]);
    return status;
}

// The changes count write mtd1 as 1, erase mtd2 as 2 and write mtd2 as 3, which stops; the erase
// landed on already erased bytes, so mtd2 staying erased shows the third write did not land.
TEST(NorFlashStop, KillsTheBranchThatMadeTheChangeBeforeTheChangeLands)
{
    NorFlash flash(SmallLayout());
    const std::vector<uint8_t> data = Pattern(32, 5);
    const int status = RunStopped(flash, {.change = 3, .survivor = getpid()},
                                  {[&] { flash.Write(1, 0, data); }, [&] { EraseRequest(flash, 2, 0, kBlock); },
                                   [&] { flash.Write(2, 0, data); }, [&] { flash.Write(3, 0, data); }});

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(flash.StopFired());
    EXPECT_EQ(flash.ChangeCount(), 3u);
    EXPECT_EQ(flash.DeviceBytes(1).front(), data.front()) << "the first change landed";
    EXPECT_EQ(flash.DeviceBytes(2), std::vector<uint8_t>(4 * kBlock, kErasedByte)) << "the third did not";
    EXPECT_EQ(flash.DeviceBytes(3), std::vector<uint8_t>(2 * kBlock, kErasedByte)) << "nor anything after it";
    // The fourth call never ran because its process was killed, so only three entries exist and
    // the third is faulted with -EIO.
    const std::vector<FlashLogEntry> log = flash.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[2].faulted);
    EXPECT_EQ(log[2].result, -EIO);
}

// One power-cut case: the change to make and the absolute range of blocks expected to hold
// arbitrary bytes afterwards.
struct POWER_CUT {
    const char *name;
    std::function<void(NorFlash &)> change;
    uint32_t first;  // absolute offset of the first block left arbitrary
    uint32_t end;    // and the end; first == end: no bytes change
};

// The write at mtd1 offset kBlock - 8 spans device blocks 0 and 1, absolute blocks 2–3; the erase
// of mtd2's block 1 is absolute block 7; a placement touches no bytes, and the windows stay as
// before because the change never lands.
TEST(NorFlashStop, PowerCutLeavesTheBlocksOfTheChangeArbitrary)
{
    const std::vector<POWER_CUT> cases = {
        {"WriteAcrossTwoBlocks", [](NorFlash &f) { f.Write(1, kBlock - 8, Pattern(16, 3)); }, 2 * kBlock, 4 * kBlock},
        {"EraseOfOneBlock", [](NorFlash &f) { EraseRequest(f, 2, kBlock, kBlock); }, 7 * kBlock, 8 * kBlock},
        {"Placement", [](NorFlash &f) {
             PartitionPlacement placement{0, kBlock};
             f.Ioctl(1, kPlacePartition, &placement);
         },
         0, 0},
    };
    for (const POWER_CUT &c : cases) {
        NorFlash flash(SmallLayout());
        const FlashSnapshot before = flash.Dump();
        RunStopped(flash, {.change = 1, .powerCut = true, .survivor = getpid(), .seed = 7},
                   {[&] { c.change(flash); }});
        const FlashSnapshot after = flash.Dump();
        EXPECT_EQ(after.windows, before.windows) << c.name;
        const std::vector<uint8_t> erased(kBlock, kErasedByte);
        // SmallLayout's array is 16 blocks; each must differ from before exactly when it lies
        // inside the case's range.
        for (uint32_t block = 0; block < 16; ++block) {
            const bool changed = flash.Bytes(block * kBlock, kBlock) != std::vector<uint8_t>(
                                                                           before.array.begin() + block * kBlock,
                                                                           before.array.begin() + (block + 1) * kBlock);
            const bool inCut = block * kBlock >= c.first && block * kBlock < c.end;
            EXPECT_EQ(changed, inCut) << c.name << " block " << block;
        }
    }
}

}  // namespace
}  // namespace vela::appliance
