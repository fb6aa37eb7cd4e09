/*
 * Drives the MTD helper functions against an in-memory NOR flash served as device files in a
 * sandbox. It checks their return values, the bytes they leave on the flash and the syslog lines
 * they write. TestLayout splits the flash into partitions of 2, 4, 4, 1, 1 and 1 blocks, so mtd1
 * covers blocks 2 to 5, mtd2 blocks 6 to 9 and the directory partition mtd5 block 12. Each test
 * prepares flash_ before Served, makes its calls through the served devices, and may inspect
 * flash_ again after Served returns. Faults added to flash_ make chosen requests fail.
 */
#include "mtd/vela_mtd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <syslog.h>

#include "flash_server.h"
#include "support/child_sandbox.h"
#include "support/syslog_capture.h"
#include "support/temp_dir.h"

namespace {

using vela::appliance::FaultKind;
using vela::appliance::FlashFault;
using vela::appliance::FlashLayout;
using vela::appliance::FlashOp;
using vela::appliance::FlashWindow;
using vela::appliance::kErasedByte;
using vela::appliance::NorFlash;

// One erase block of 64 KiB; partition sizes, offsets and erase ranges below are counted in it.
constexpr uint32_t kBlock = 0x10000;

FlashLayout TestLayout()
{
    // Record i gets a dataLength of 1000 * (i + 1), so record 4 reads back 5000. Every record gets
    // a memBase of 0x8000, which lets a test see whether a rewrite keeps it.
    FlashLayout layout = vela::appliance::SixPartitionLayout(kBlock, {2, 4, 4, 1, 1, 1}, 2);
    for (size_t i = 0; i < layout.directory.size(); ++i) {
        layout.directory[i].dataLength = uint32_t(1000 * (i + 1));
        layout.directory[i].memBase = 0x8000;
    }
    return layout;
}

// The count includes ".", ".." and the descriptor opendir itself holds, so only a comparison
// between two counts means anything.
int OpenDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

// The flash served in a private mount namespace, with syslog collected.
class MtdTest : public ::testing::Test {
protected:
    // Path under the temporary directory where partition index is served.
    std::string Device(int index) const { return dir_.path() + "/mtd" + std::to_string(index); }

    template <typename Body>
    void Served(Body body)
    {
        // Syslog capture starts before the server, so every line the served calls log is
        // collected. A failed ASSERT returns from the lambda without running body.
        vela::test::RunInSandbox([&] {
            vela::test::DevLogSyslogCapture log;
            ASSERT_TRUE(log.Start());
            std::string error;
            vela::appliance::FlashServer server = vela::appliance::FlashServer::Start(flash_, dir_.path(), &error);
            ASSERT_TRUE(server.running()) << error;
            body(log);
        });
    }

    // Built from TestLayout. Tests set its bytes and faults before Served and read it again
    // afterwards.
    NorFlash flash_{TestLayout()};
    vela::test::TempDir dir_;
};

TEST_F(MtdTest, DeviceInfoZeroesTheWholeBufferAndFillsTheRecord)
{
    Served([&](vela::test::DevLogSyslogCapture &log) {
        uint8_t buffer[64];
        memset(buffer, 0xAA, sizeof(buffer));
        // The buffer is 64 bytes while the record is 32. The call zeroes the whole buffer, not
        // just the record, as the check on bytes 32 to 63 shows.
        ASSERT_EQ(VELAMTDGetDeviceInfo(Device(1).c_str(), buffer, sizeof(buffer)), 0);
        mtd_info_user info;
        memcpy(&info, buffer, sizeof(info));
        EXPECT_EQ(info.size, 4 * kBlock);
        EXPECT_EQ(info.erasesize, kBlock);
        EXPECT_EQ(std::vector<uint8_t>(buffer + 32, buffer + 64), std::vector<uint8_t>(32, 0));

        memset(buffer, 0xAA, sizeof(buffer));
        // 31 bytes, one short of the record, are refused before anything is written, so all 64
        // bytes keep 0xAA.
        EXPECT_EQ(VELAMTDGetDeviceInfo(Device(1).c_str(), buffer, 31), -1);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 64), std::vector<uint8_t>(64, 0xAA)) << "untouched";
        // A missing device still gets its 32 bytes zeroed, because zeroing comes before the open
        // that fails with ENOENT.
        EXPECT_EQ(VELAMTDGetDeviceInfo(Device(9).c_str(), buffer, 32), -1);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 32), std::vector<uint8_t>(32, 0)) << "zeroed before the open";
        EXPECT_EQ(log.TakeTexts(), (std::vector<std::string>{"VELAMTDGetDeviceInfo(36): parameter error",
                                                             "VELAMTDGetDeviceInfo(46): fail to open mtd device, errno = 2"}));
    });
}

// Copies the first count records straight out of the directory partition's bytes, to compare with
// what the reader returns.
std::vector<FIS_DIRECTORY_RECORD> RecordsOf(const NorFlash &flash, size_t count)
{
    std::vector<FIS_DIRECTORY_RECORD> records(count);
    const std::vector<uint8_t> bytes = flash.DeviceBytes(5);
    memcpy(records.data(), bytes.data(), count * sizeof(FIS_DIRECTORY_RECORD));
    return records;
}

TEST_F(MtdTest, DirectoryReaderCountsThenCopiesTheRecords)
{
    Served([&](vela::test::DevLogSyslogCapture &log) {
        int32_t used = -5;
        // Count mode: a null buffer with size 0 returns the record count, 6, and stores the bytes
        // those records need, 6 * 256.
        ASSERT_EQ(VELAMTDGetPartitionInfo(Device(5).c_str(), nullptr, 0, &used), 6);
        ASSERT_EQ(used, 6 * 256);

        std::vector<FIS_DIRECTORY_RECORD> records(6);
        used = -5;
        // Copy mode with exactly that many bytes returns the same count and copies the records
        // byte for byte.
        ASSERT_EQ(VELAMTDGetPartitionInfo(Device(5).c_str(), records.data(), 6 * 256, &used), 6);
        EXPECT_EQ(used, 6 * 256);
        EXPECT_EQ(memcmp(records.data(), RecordsOf(flash_, 6).data(), 6 * 256), 0);
        EXPECT_STREQ(records[4].name, "RedBoot Config");
        EXPECT_EQ(records[4].flash_base, 11 * kBlock);
        EXPECT_EQ(records[4].size, kBlock);
        EXPECT_EQ(records[4].data_length, 5000u);
        EXPECT_EQ(records[4].mem_base, 0x8000u);
        EXPECT_TRUE(log.Take().empty());
    });
}

TEST_F(MtdTest, DirectoryReaderWithOneByteTooFewKeepsTheRecordsThatFitted)
{
    Served([&](vela::test::DevLogSyslogCapture &log) {
        std::vector<FIS_DIRECTORY_RECORD> records(6);
        memset(records.data(), 0x5A, 6 * 256);
        int32_t used = -5;
        // With 1535 bytes only five whole 256-byte records fit. The call fails but keeps those
        // five and leaves the sixth filled with 0x5A.
        EXPECT_EQ(VELAMTDGetPartitionInfo(Device(5).c_str(), records.data(), 6 * 256 - 1, &used), -1);
        EXPECT_EQ(used, -5) << "written only on success";
        EXPECT_EQ(memcmp(records.data(), RecordsOf(flash_, 5).data(), 5 * 256), 0);
        EXPECT_EQ(records[5].name[0], 0x5A);
        EXPECT_EQ(log.TakeTexts(), std::vector<std::string>{"VELAMTDGetPartitionInfo(85): not enough memory"});
    });
}

TEST_F(MtdTest, AnEmptyDirectoryHasNoRecordsInBothModes)
{
    // An erased first byte in the directory partition marks the end of the directory at the very
    // first record.
    flash_.SetBytes(12 * kBlock, std::vector<uint8_t>(1, kErasedByte));
    Served([&](vela::test::DevLogSyslogCapture &log) {
        int32_t used = -5;
        // Both modes report zero records, set used to 0 and log nothing.
        EXPECT_EQ(VELAMTDGetPartitionInfo(Device(5).c_str(), nullptr, 0, &used), 0);
        EXPECT_EQ(used, 0);
        FIS_DIRECTORY_RECORD record;
        used = -5;
        EXPECT_EQ(VELAMTDGetPartitionInfo(Device(5).c_str(), &record, sizeof(record), &used), 0);
        EXPECT_EQ(used, 0);
        EXPECT_TRUE(log.Take().empty());
    });
}

TEST_F(MtdTest, DirectoryReaderRefusesBadArgumentsWithoutOpening)
{
    Served([&](vela::test::DevLogSyslogCapture &log) {
        FIS_DIRECTORY_RECORD record;
        int32_t used = 0;
        const std::string dev = Device(5);
        struct Case {
            const char *device;
            void *buffer;
            int32_t size;
            int32_t *used;
        };
        // Every refusal happens before the device is opened, which the Open count on device 5
        // checks afterwards.
        const Case cases[] = {
            {dev.c_str(), nullptr, 256, &used},     // count mode with a size
            {dev.c_str(), &record, 0, &used},       // copy mode without one
            {dev.c_str(), &record, -256, &used},
            {dev.c_str(), nullptr, 0, nullptr},
            {nullptr, nullptr, 0, &used},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(VELAMTDGetPartitionInfo(c.device, c.buffer, c.size, c.used), -1);
            EXPECT_EQ(log.TakeTexts(), std::vector<std::string>{"VELAMTDGetPartitionInfo(41): parameter error"});
        }
        EXPECT_EQ(flash_.CallCount(5, FlashOp::Open), 0u);
    });
}

TEST_F(MtdTest, DirectoryReaderFailsAtTheDevicesEndOrOnAReadError)
{
    // A directory that fills its partition has no end record.
    flash_.SetBytes(12 * kBlock, std::vector<uint8_t>(kBlock, 0x41));
    Served([&](vela::test::DevLogSyslogCapture &log) {
        int32_t used = -5;
        errno = 0;
        // Without an end record the reader runs past the partition's end and fails, leaving used
        // as it was.
        EXPECT_EQ(VELAMTDGetPartitionInfo(Device(5).c_str(), nullptr, 0, &used), -1);
        EXPECT_EQ(used, -5);
        // A read fault on device 5 makes the second run fail as well. errno is cleared before each
        // run, so the logged value is the one the read handed back.
        flash_.AddFault({.device = 5, .op = FlashOp::Read, .call = 1, .error = EIO});
        flash_.ResetLog();
        errno = 0;
        EXPECT_EQ(VELAMTDGetPartitionInfo(Device(5).c_str(), nullptr, 0, &used), -1);
        // Device 9 does not exist, so this call fails at the open with ENOENT.
        EXPECT_EQ(VELAMTDGetPartitionInfo(Device(9).c_str(), nullptr, 0, &used), -1);
        const std::string dev = Device(5);
        // The retried read hands back the errno from before the read.
        EXPECT_EQ(log.TakeTexts(),
                  (std::vector<std::string>{"VELAMTDGetPartitionInfo(70): failed to read from " + dev + "(errno = 0)",
                                            "VELAMTDGetPartitionInfo(70): failed to read from " + dev + "(errno = 0)",
                                            "VELAMTDGetPartitionInfo(57): fail to open mtd device, errno = 2"}));
    });
}

TEST_F(MtdTest, EraseCoversTheWholeDeviceAndNothingElse)
{
    // Every byte is zeroed first, so any byte the erase touches reads as kErasedByte.
    flash_.SetBytes(0, std::vector<uint8_t>(flash_.arraySize(), 0));
    Served([&](vela::test::DevLogSyslogCapture &log) {
        EXPECT_EQ(VELAMTDErasePartition(Device(2).c_str()), 0);
        EXPECT_TRUE(log.Take().empty());
    });
    std::vector<uint8_t> expected(flash_.arraySize(), 0);
    // Only mtd2's four blocks, starting at block 6, may read as erased.
    std::fill_n(expected.begin() + 6 * kBlock, 4 * kBlock, kErasedByte);
    EXPECT_EQ(flash_.Bytes(0, flash_.arraySize()), expected);
}

TEST_F(MtdTest, RangeEraseAcceptsRangesInsideTheDeviceOnly)
{
    struct Case {
        uint32_t start;
        uint32_t length;
        const char *message;  // nullptr: erased
    };
    const uint32_t size = 4 * kBlock;  // mtd1
    // A range must lie inside the device, meaning start + length is at most size. The fourth
    // refused case wraps: 0x30000 + 0xFFFFFFFF is 0x2FFFF in 32 bits, which is below size, yet it
    // is refused. A zero length is refused with the same message as a null device, before the
    // device is opened.
    const Case cases[] = {
        {size - kBlock, kBlock, nullptr},
        {0, size, nullptr},
        {size, kBlock, "VELAMTDErasePartitionRange(108): parameter error"},
        {kBlock, size, "VELAMTDErasePartitionRange(108): parameter error"},
        {0, size + kBlock, "VELAMTDErasePartitionRange(108): parameter error"},
        {size - kBlock, 0xFFFFFFFFu, "VELAMTDErasePartitionRange(108): parameter error"},
        {0, 0, "VELAMTDErasePartitionRange(86): parameter error"},
    };
    Served([&](vela::test::DevLogSyslogCapture &log) {
        for (const Case &c : cases) {
            // Each case starts from a zeroed mtd1 and a cleared call log, so the byte counts and
            // call counts belong to that case alone.
            flash_.SetBytes(2 * kBlock, std::vector<uint8_t>(size, 0));
            flash_.ResetLog();
            const int32_t result = VELAMTDErasePartitionRange(Device(1).c_str(), c.start, c.length);
            const std::vector<uint8_t> device = flash_.DeviceBytes(1);
            if (c.message == nullptr) {
                EXPECT_EQ(result, 0) << c.start << "+" << c.length;
                // Exactly length bytes are erased, and the first of them is at start.
                EXPECT_EQ(std::count(device.begin(), device.end(), kErasedByte), c.length);
                EXPECT_EQ(device[c.start], kErasedByte);
                EXPECT_TRUE(log.Take().empty());
            } else {
                EXPECT_EQ(result, -1) << c.start << "+" << c.length;
                // A refused range sends no erase request at all.
                EXPECT_EQ(flash_.CallCount(1, FlashOp::Erase), 0u) << "nothing sent";
                EXPECT_EQ(log.TakeTexts(), std::vector<std::string>{c.message});
            }
        }
    });
}

TEST_F(MtdTest, LockLocksTheWholeDeviceAndAnyOtherValueUnlocks)
{
    Served([&](vela::test::DevLogSyslogCapture &log) {
        const std::string dev = Device(2);
        // The value 1 locks all of mtd2, from block 6 up to the last byte before block 10, and
        // leaves the first byte of mtd3 unlocked.
        ASSERT_EQ(VELAMTDILock(dev.c_str(), 1), 0);
        EXPECT_TRUE(flash_.IsLocked(6 * kBlock));
        EXPECT_TRUE(flash_.IsLocked(10 * kBlock - 1));
        EXPECT_FALSE(flash_.IsLocked(10 * kBlock));
        // Erasing a locked device fails with EROFS, errno 30, which is the only log line in this
        // test.
        EXPECT_EQ(VELAMTDErasePartition(dev.c_str()), -1);

        // Any value other than 1, here 2, unlocks.
        ASSERT_EQ(VELAMTDILock(dev.c_str(), 2), 0);
        EXPECT_FALSE(flash_.IsLocked(6 * kBlock));
        ASSERT_EQ(VELAMTDILock(dev.c_str(), 1), 0);
        // VELAMTDUnlock clears the lock as well, after which the erase succeeds.
        ASSERT_EQ(VELAMTDUnlock(dev.c_str()), 0);
        EXPECT_FALSE(flash_.IsLocked(9 * kBlock));
        EXPECT_EQ(VELAMTDErasePartition(dev.c_str()), 0);
        EXPECT_EQ(log.TakeTexts(), std::vector<std::string>{"Could not erase MTD device: " + dev + ", errno = 30\n"});
    });
}

TEST_F(MtdTest, DriverRequestsMoveThePartitionAndRewriteItsEntryWithoutReadingGeometry)
{
    Served([&](vela::test::DevLogSyslogCapture &log) {
        // Moves mtd1 to start at block 2 with a length of 5 blocks.
        ASSERT_EQ(VELAMTDModifyPartitionSize(Device(1).c_str(), 2 * kBlock, 5 * kBlock), 0);
        FIS_ENTRY_INFO entry{};
        strcpy(entry.name, "zImage");
        entry.flash_base = 2 * kBlock;
        entry.size = 5 * kBlock;
        entry.data_length = 0x12345;
        // The entry, named zImage, goes through the directory device; record 1 is the one found
        // rewritten after Served.
        ASSERT_EQ(VELAMTDModifyFISEntry(Device(5).c_str(), &entry), 0);
        // Neither request reads the device geometry first.
        EXPECT_EQ(flash_.CallCount(1, FlashOp::GetInfo) + flash_.CallCount(5, FlashOp::GetInfo), 0u);
        EXPECT_TRUE(log.Take().empty());
    });
    EXPECT_EQ(flash_.Window(1), (FlashWindow{2 * kBlock, 5 * kBlock}));
    const auto record = flash_.Directory()[1];
    EXPECT_EQ(record.flashBase, 2 * kBlock);
    EXPECT_EQ(record.size, 5 * kBlock);
    EXPECT_EQ(record.dataLength, 0x12345u);
    // entry{} left every unset field zero, yet memBase keeps the 0x8000 that TestLayout gave it.
    EXPECT_EQ(record.memBase, 0x8000u);
}

// Every failure of the message table, with the device path and errno the
// line carries.
TEST_F(MtdTest, EachFailureLogsItsLineAndReturnsMinusOne)
{
    Served([&](vela::test::DevLogSyslogCapture &log) {
        const std::string dev1 = Device(1);
        const std::string dev5 = Device(5);
        const std::string none = Device(9);
        const char *d1 = dev1.c_str();
        mtd_info_user info;
        FIS_ENTRY_INFO entry{};
        strcpy(entry.name, "zImage");
        struct Case {
            std::optional<FlashFault> fault;
            std::function<int32_t()> call;
            std::string message;
        };
        // Builds an Errno-kind fault for one device and request type. ClearFaults before each case
        // keeps the fault to that case.
        auto fault = [](int device, FlashOp op, int error) {
            return FlashFault{.device = device, .op = op, .call = 0, .kind = FaultKind::Errno, .error = error};
        };
        // Several cases fail past the argument checks. An offset of 0x80000000 turns negative as
        // int32_t, and the ioctl gives EINVAL. An entry sent to mtd1 instead of the directory
        // device gives EINVAL. A 100-byte range passes the checks, yet the erase itself gets
        // EINVAL. VELAMTDUnlock logs under VELAMTDILock's name.
        const std::vector<Case> cases = {
            {{}, [&] { return VELAMTDGetDeviceInfo(nullptr, &info, 32); }, "VELAMTDGetDeviceInfo(30): parameter error"},
            {{}, [&] { return VELAMTDGetDeviceInfo(d1, nullptr, 32); }, "VELAMTDGetDeviceInfo(30): parameter error"},
            {fault(1, FlashOp::GetInfo, EIO), [&] { return VELAMTDGetDeviceInfo(d1, &info, 32); },
             "VELAMTDGetDeviceInfo(53): fail to get mtd size, errno = 5"},

            {{}, [&] { return VELAMTDModifyPartitionSize(nullptr, 0, kBlock); }, "VELAMTDModifyPartitionSize(32): parameter error"},
            {{}, [&] { return VELAMTDModifyPartitionSize(none.c_str(), 0, kBlock); },
             "VELAMTDModifyPartitionSize(42): fail to open mtd device " + none + ", errno = 2"},
            {{}, [&] { return VELAMTDModifyPartitionSize(d1, int32_t(0x80000000u), kBlock); },
             "Failed to set the mtd info of " + dev1 + " by ioctl, errno = 22\n"},

            {{}, [&] { return VELAMTDModifyFISEntry(d1, nullptr); }, "VELAMTDModifyFISEntry(32): parameter error"},
            {{}, [&] { return VELAMTDModifyFISEntry(none.c_str(), &entry); },
             "VELAMTDModifyFISEntry(40): fail to open mtd device " + none + ", errno = 2"},
            {{}, [&] { return VELAMTDModifyFISEntry(d1, &entry); },
             "VELAMTDModifyFISEntry: Failed to set the mtd info of " + dev1 + " by ioctl, errno = 22\n"},

            {{}, [&] { return VELAMTDErasePartition(nullptr); }, "VELAMTDErasePartition(32): parameter error"},
            {{}, [&] { return VELAMTDErasePartition(none.c_str()); },
             "VELAMTDErasePartition(40): fail to open mtd device " + none + ", errno = 2"},
            {fault(1, FlashOp::GetInfo, EIO), [&] { return VELAMTDErasePartition(d1); },
             "VELAMTDErasePartition(48): Could not get MTD device info for " + dev1 + ", errno = 5"},
            {fault(1, FlashOp::Erase, EIO), [&] { return VELAMTDErasePartition(d1); },
             "Could not erase MTD device: " + dev1 + ", errno = 5\n"},

            {{}, [&] { return VELAMTDErasePartitionRange(nullptr, 0, kBlock); }, "VELAMTDErasePartitionRange(86): parameter error"},
            {{}, [&] { return VELAMTDErasePartitionRange(none.c_str(), 0, kBlock); },
             "VELAMTDErasePartitionRange(94): fail to open mtd device " + none + ", errno = 2"},
            {fault(1, FlashOp::GetInfo, EIO), [&] { return VELAMTDErasePartitionRange(d1, 0, kBlock); },
             "VELAMTDErasePartitionRange(102): Could not get MTD device info for " + dev1 + ", errno = 5"},
            {{}, [&] { return VELAMTDErasePartitionRange(d1, 0, 100); },
             "Could not erase MTD device: " + dev1 + ", errno = 22\n"},

            {{}, [&] { return VELAMTDILock(nullptr, 1); }, "VELAMTDILock(34): parameter error"},
            {{}, [&] { return VELAMTDUnlock(nullptr); }, "VELAMTDILock(34): parameter error"},
            {{}, [&] { return VELAMTDILock(none.c_str(), 1); },
             "VELAMTDILock(50): fail to open mtd device " + none + ", errno = 2"},
            {fault(1, FlashOp::GetInfo, EIO), [&] { return VELAMTDUnlock(d1); },
             "VELAMTDILock(58): Could not get MTD device info for " + dev1 + ", errno = 5"},
            {fault(1, FlashOp::Lock, EPERM), [&] { return VELAMTDILock(d1, 1); },
             "Could not lock/unlock MTD device: " + dev1 + ", errno = 1\n"},
            {fault(1, FlashOp::Unlock, EPERM), [&] { return VELAMTDUnlock(d1); },
             "Could not lock/unlock MTD device: " + dev1 + ", errno = 1\n"},
        };
        // syslog keeps its socket open from the first line on.
        syslog(LOG_ERR, "start");
        // Drops the start line, so each case's Take holds only that case's output.
        log.Take();
        // Counted after syslog holds its socket, so the count stays equal only if each failing
        // path closes the device it opened.
        const int descriptors = OpenDescriptors();
        // A snapshot of the whole flash; no failing call may change it.
        const vela::appliance::FlashSnapshot before = flash_.Dump();
        for (size_t i = 0; i < cases.size(); ++i) {
            flash_.ClearFaults();
            if (cases[i].fault) {
                flash_.AddFault(*cases[i].fault);
            }
            EXPECT_EQ(cases[i].call(), -1) << "case " << i;
            const std::vector<vela::test::SyslogLine> lines = log.Take();
            // Exactly one line per failure, logged at LOG_ERR.
            ASSERT_EQ(lines.size(), 1u) << "case " << i;
            EXPECT_EQ(lines[0].text, cases[i].message) << "case " << i;
            EXPECT_EQ(lines[0].priority, LOG_ERR) << "case " << i;
        }
        EXPECT_EQ(OpenDescriptors(), descriptors) << "every path closes the device";
        EXPECT_EQ(flash_.Dump(), before);
    });
}

}  // namespace
