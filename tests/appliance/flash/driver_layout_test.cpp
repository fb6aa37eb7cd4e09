// The flash whose driver lays it out itself into eight partitions.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash_server.h"
#include "mtd_abi.h"
#include "nor_flash.h"
#include "support/child_sandbox.h"
#include "support/temp_dir.h"

namespace vela::appliance {
namespace {

// Erase blocks of 4096 bytes; 32 of them make a 128 KiB array.
constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kUnits = 32;

// Partitions 0 to 6 of 1 to 7 blocks and an empty last one (28 of 32),
// data lengths of half a block each.
FlashLayout EightPartitionLayout()
{
    FlashLayout layout;
    layout.arraySize = kUnits * kBlock;
    layout.eraseBlockSize = kBlock;
    DriverTable table{};
    for (uint32_t i = 0; i < 7; ++i) {
        // Partition i gets i + 1 blocks: 1 + 2 + … + 7 = 28 blocks, and entry 7 stays zero.
        table[i] = {(i + 1) * kBlock, kBlock / 2};
    }
    layout.driverTable = table;
    return layout;
}

using Values = std::array<uint32_t, 2 * kDriverPartitions>;

// The values come in pairs per partition, size then data length, so values[12] is partition 6's
// size. When pResult is given, the request's result is passed back through it.
Values TableOf(NorFlash &flash, int device = 0, int *pResult = nullptr)
{
    Values values{};
    const int result = flash.Ioctl(device, kCarriedGetTable, values.data());
    if (pResult != nullptr) {
        *pResult = result;
    }
    return values;
}

TEST(DriverLayout, EightWindowsFollowEachOtherFromTheStart)
{
    NorFlash flash(EightPartitionLayout());
    EXPECT_EQ(flash.deviceCount(), 8);
    // The offsets add up the sizes before them, e.g. partition 3 starts at 1 + 2 + 3 = 6 blocks.
    uint32_t offset = 0;
    for (int i = 0; i < kDriverPartitions; ++i) {
        const uint32_t size = i < 7 ? uint32_t(i + 1) * kBlock : 0;
        EXPECT_EQ(flash.Window(i), (FlashWindow{offset, size})) << i;
        offset += size;
    }
    EXPECT_TRUE(flash.Directory().empty());
    const Values values = TableOf(flash);
    EXPECT_EQ(values[0], kBlock);
    EXPECT_EQ(values[1], kBlock / 2);
    EXPECT_EQ(values[12], 7 * kBlock);
    EXPECT_EQ(values[14], 0u);
    EXPECT_EQ(flash.Dump().driverTable, flash.DriverPartitions());
}

TEST(DriverLayout, FormatErasesEverythingAndTheLayoutPlacesTheEightPartitionsAnew)
{
    NorFlash flash(EightPartitionLayout());
    // The whole array is zeroed first, so the erase done by the format shows in every byte.
    flash.SetBytes(0, std::vector<uint8_t>(kUnits * kBlock, 0));
    uint32_t units = kUnits;
    ASSERT_EQ(flash.Ioctl(0, kCarriedFormat, &units), 0);
    EXPECT_EQ(flash.Bytes(0, kUnits * kBlock), std::vector<uint8_t>(kUnits * kBlock, kErasedByte));
    EXPECT_EQ(flash.Window(3).size, 0u) << "no partition until the layout";

    // 4 + 0 + 1 + 1 + 1 + 1 + 1 + 23 = 32 blocks, exactly the array; partition 1 is empty, so
    // partition 2 starts at block 4.
    uint32_t counts[kDriverPartitions] = {4, 0, 1, 1, 1, 1, 1, 23};
    ASSERT_EQ(flash.Ioctl(0, kCarriedSetLayout, counts), 0);
    EXPECT_EQ(flash.Window(0), (FlashWindow{0, 4 * kBlock}));
    EXPECT_EQ(flash.Window(2), (FlashWindow{4 * kBlock, kBlock}));
    EXPECT_EQ(flash.Window(7), (FlashWindow{9 * kBlock, 23 * kBlock}));
    const Values values = TableOf(flash);
    EXPECT_EQ(values[2], 0u);
    // Partition 1 had half a block of data before, but now it has no blocks, so its length is 0;
    // partition 2 keeps kBlock / 2.
    EXPECT_EQ(values[3], 0u) << "a data length is cut to its partition";
    EXPECT_EQ(values[5], kBlock / 2);
    const std::vector<FlashLogEntry> log = flash.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].op, FlashOp::Format);
    EXPECT_EQ(log[0].length, kUnits);
    EXPECT_EQ(log[1].op, FlashOp::Layout);
    EXPECT_EQ(log[1].length, kUnits);
}

TEST(DriverLayout, RequestsThatDoNotFitAreRefusedAndChangeNothing)
{
    struct Case {
        const char *what;
        int device;
        unsigned request;
        uint32_t values[kDriverPartitions];
    };
    // Each case must be refused: a format has to name all 32 units on device 0, 30 + 1 + 1 + 1 =
    // 33 blocks is more than 32, and a layout or table request has to go to device 0.
    const Case cases[] = {
        {"format of other units", 0, kCarriedFormat, {kUnits - 1}},
        {"format on mtd1", 1, kCarriedFormat, {kUnits}},
        {"layout beyond the flash", 0, kCarriedSetLayout, {30, 1, 1, 1, 0, 0, 0, 0}},
        {"layout on mtd2", 2, kCarriedSetLayout, {1, 1, 1, 1, 1, 1, 1, 1}},
        {"table from mtd1", 1, kCarriedGetTable, {}},
    };
    for (const Case &c : cases) {
        NorFlash flash(EightPartitionLayout());
        // Zeroing the first block means a stray erase would show up as a change in the snapshot.
        flash.SetBytes(0, std::vector<uint8_t>(kBlock, 0));
        const FlashSnapshot before = flash.Dump();
        // The buffer holds 16 values because a get-table request writes that many; the case's 8
        // values fill only its front.
        uint32_t buffer[2 * kDriverPartitions] = {};
        std::memcpy(buffer, c.values, sizeof(c.values));
        EXPECT_EQ(flash.Ioctl(c.device, c.request, buffer), -EINVAL) << c.what;
        EXPECT_EQ(flash.Dump(), before) << c.what;
    }
}

TEST(DriverLayout, InjectedFaultsFailTheRequests)
{
    NorFlash flash(EightPartitionLayout());
    const FlashSnapshot before = flash.Dump();
    // The first format and the first get-table fail with the given errors, the flash stays
    // unchanged, and a later format goes through.
    flash.AddFault({.device = 0, .op = FlashOp::Format, .call = 1, .error = EIO});
    flash.AddFault({.device = 0, .op = FlashOp::GetTable, .call = 0, .error = EPERM});
    uint32_t units = kUnits;
    EXPECT_EQ(flash.Ioctl(0, kCarriedFormat, &units), -EIO);
    int result = 0;
    TableOf(flash, 0, &result);
    EXPECT_EQ(result, -EPERM);
    EXPECT_EQ(flash.Dump(), before);
    EXPECT_EQ(flash.Ioctl(0, kCarriedFormat, &units), 0) << "the second format";
}

TEST(DriverLayout, WritesReplaceBytesAsTheDriverErasesWhatItRewrites)
{
    NorFlash flash(EightPartitionLayout());
    // 0x0F and then 0xF0 written over it would give 0x00 if bits could only be cleared; reading
    // 0xF0 back shows the block was erased before the rewrite.
    const uint8_t first[] = {0x0F, 0xF0};
    const uint8_t second[] = {0xF0, 0x0F};
    ASSERT_EQ(flash.Write(1, 0, first), 2);
    ASSERT_EQ(flash.Write(1, 0, second), 2);
    // Device 1 starts at kBlock, so its offset 0 is array byte kBlock.
    EXPECT_EQ(flash.Bytes(kBlock, 2), (std::vector<uint8_t>{0xF0, 0x0F}));
}

TEST(DriverLayout, TheSixPartitionFlashKnowsNoneOfTheDriversRequests)
{
    // Six partitions of one block each: every driver request answers -ENOTTY, and there is no
    // window 6 and no driver table.
    NorFlash flash(SixPartitionLayout(kBlock, {1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(flash.deviceCount(), kFlashDevices);
    uint32_t buffer[2 * kDriverPartitions] = {kUnits};
    for (unsigned request : {kCarriedFormat, kCarriedSetLayout, kCarriedGetTable}) {
        EXPECT_EQ(flash.Ioctl(0, request, buffer), -ENOTTY) << std::hex << request;
    }
    EXPECT_EQ(flash.Window(6), FlashWindow{});
    EXPECT_EQ(flash.Dump().driverTable, DriverTable{});
}

TEST(DriverLayout, LayoutsThatDoNotFitAreRefused)
{
    struct Case {
        const char *what;
        void (*spoil)(FlashLayout &);
    };
    // Each spoil breaks exactly one rule: a directory together with a driver table, an array of 32
    // blocks plus one byte, a last partition of 8 blocks that brings the total to 36 of 32, or two
    // blocks of data in a one-block partition.
    const Case cases[] = {
        {"a directory as well", [](FlashLayout &l) { l.directory = {{.name = "RedBoot", .size = kBlock}}; }},
        {"array not whole blocks", [](FlashLayout &l) { l.arraySize += 1; }},
        {"partitions beyond the array", [](FlashLayout &l) { (*l.driverTable)[7].size = 8 * kBlock; }},
        {"data beyond its partition", [](FlashLayout &l) { (*l.driverTable)[0].dataLength = 2 * kBlock; }},
    };
    for (const Case &c : cases) {
        FlashLayout layout = EightPartitionLayout();
        c.spoil(layout);
        EXPECT_THROW(NorFlash flash(layout), std::invalid_argument) << c.what;
    }
}

TEST(DriverLayout, TheServerServesEightFilesAndCarriesTheRequests)
{
    NorFlash flash(EightPartitionLayout());
    test::TempDir dir;
    // The server's files are mtd0 to mtd7: mtd6 is 7 blocks long, mtd7 exists even though it is
    // empty, and there is no mtd8.
    test::RunInSandbox([&] {
        std::string error;
        FlashServer server = FlashServer::Start(flash, dir.path(), &error);
        ASSERT_TRUE(server.running()) << error;
        const std::string mtd = dir.path() + "/mtd";
        struct stat st {};
        ASSERT_EQ(stat((mtd + "6").c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), 7 * kBlock);
        EXPECT_EQ(stat((mtd + "7").c_str(), &st), 0);
        EXPECT_EQ(access((mtd + "8").c_str(), F_OK), -1);
        const int fd = open((mtd + "0").c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        uint32_t values[2 * kDriverPartitions] = {};
        EXPECT_EQ(ioctl(fd, kCarriedGetTable, values), 0) << strerror(errno);
        EXPECT_EQ(values[12], 7 * kBlock);
        uint32_t units = kUnits;
        EXPECT_EQ(ioctl(fd, kCarriedFormat, &units), 0) << strerror(errno);
        // 7 + 25 = 32 blocks; after the layout, mtd7's file size follows the new layout.
        uint32_t counts[kDriverPartitions] = {1, 1, 1, 1, 1, 1, 1, 25};
        EXPECT_EQ(ioctl(fd, kCarriedSetLayout, counts), 0) << strerror(errno);
        close(fd);
        ASSERT_EQ(stat((mtd + "7").c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), 25 * kBlock);
        EXPECT_TRUE(server.Stop());
    });
}

}  // namespace
}  // namespace vela::appliance
