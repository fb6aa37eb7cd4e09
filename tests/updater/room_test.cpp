// Room on the system partition, in a private root whose "/sbin/sfdisk" is a
// script answering from the partition lines each case gives.
#include <gtest/gtest.h>

#include <string>

#include "support/log_pattern.h"
#include "support/child_sandbox.h"
#include "updater/checks/room.h"

namespace vela::test {
namespace {

// Empty when the check holds, else the message on its own line, so checks can be joined and an
// empty total means the case passed.
std::string Expect(bool fOk, const std::string &what)
{
    return fOk ? "" : what + "\n";
}

// One sfdisk line whose fourth field is the sector count. Two sectors make one kilobyte: Line(63,
// 20478) shows as 10239 in the log, against a need of 0 + 10240.
std::string Line(uint64_t start, int64_t sectors)
{
    return "/dev/sda " + std::to_string(start) + " 0 " + std::to_string(sectors) + " 83 Linux\n";
}

// Unused by the cases below.
constexpr const char *kNone = nullptr;
// Where partition 3 starts decides resizability: the cases with kNearPart3, one sector earlier,
// log "not resizeable" with its start.
const char kFarPart3[] = "/dev/sda3 1333332 0 100000 fd Linux\n";
const char kNearPart3[] = "/dev/sda3 1333331 0 100000 fd Linux\n";

// One layout: what the fake sfdisk prints for partitions 1 and 3, the size handed to the check,
// and what it must return and log.
struct ROOM_CASE {
    const char *szName;
    std::string part1;  // first line for partition 1; "" none
    std::string part3;
    // Kilobytes to extract; the check adds 10240 to it.
    int64_t cbExtractKB;
    // 1 when there is room, 0 when not.
    int result;
    std::string log;  // expected "updater" lines joined by "|"
};

// Worked numbers: 2 * (4096 + 10240) sectors give 14336 KB, so a need of 4096 + 10240 passes and
// one more fails. 20481 sectors round down to 10240 KB. A 530082-sector partition with a far
// partition 3 counts as 361431 KB, with a near one as 530082 / 2 = 265041 KB.
const ROOM_CASE kRoomCases[] = {
    {"ExactlyEnoughForNothing", Line(63, 20480), kFarPart3, 0, 1, ""},
    {"OneKilobyteShort", Line(63, 20478), kFarPart3, 0, 0,
     "updater:%d System Partition is not sufficient. (10239 < 10240)|"},
    {"SumEqualToTheCapacityPasses", Line(63, 2 * (4096 + 10240)), kFarPart3, 4096, 1, ""},
    {"SumOneAboveTheCapacityFails", Line(63, 2 * (4096 + 10240)), kFarPart3, 4097, 0,
     "updater:%d System Partition is not sufficient. (14336 < 14337)|"},
    {"OddSectorCountRoundsDown", Line(63, 20481), kFarPart3, 1, 0,
     "updater:%d System Partition is not sufficient. (10240 < 10241)|"},
    {"NegativeSizeLowersTheNeed", Line(63, 20470), kFarPart3, -5, 1, ""},
    {"HugeSizeNeverOverflows", Line(63, 20480), kFarPart3, INT64_MAX, 0,
     "updater:%d System Partition is not sufficient. (10240 < 9223372036854775807)|"},
    {"ResizableOldLayout", Line(63, 530082), kFarPart3, 361431 - 10240, 1, ""},
    {"ResizableOldLayoutOneAbove", Line(63, 530082), kFarPart3, 361431 - 10240 + 1, 0,
     "updater:%d System Partition is not sufficient. (361431 < 361432)|"},
    {"SecondResizableLayout", Line(63, 273042), kFarPart3, 361431 - 10240, 1, ""},
    {"Part3TooEarlyToGrow", Line(63, 530082), kNearPart3, 265041 - 10240, 1,
     "updater:%d System Partition is not resizeable. (1333331)|"},
    {"Part3TooEarlyAndTooSmall", Line(63, 530082), kNearPart3, 265041 - 10240 + 1, 0,
     "updater:%d System Partition is not resizeable. (1333331)|"
     "updater:%d System Partition is not sufficient. (265041 < 265042)|"},
    {"OneSectorLongerIsNeverResizable", Line(63, 530083), kFarPart3, 265041 - 10240 + 1, 0,
     "updater:%d System Partition is not sufficient. (265041 < 265042)|"},
    {"FailedPart3QueryUsesHalfTheLength", Line(63, 530082), "", 265041 - 10240, 1,
     "updater:%d RCPartitionConfigs(/dev/sda3) failed|"},
    {"FailedPart1QueryMeansNoRoom", "", kFarPart3, 0, 0, "updater:%d RCPartitionConfigs(/dev/sda1) failed|"},
    {"UnparsablePart1MeansNoRoom", "/dev/sda1 63 0 20480 83\n", kFarPart3, 0, 0,
     "updater:%d RCPartitionConfigs(/dev/sda1) failed|"},
};

// The "updater" lines of the capture without their priority, joined by "|".
std::string UpdaterLines(SyslogCapture &capture)
{
    std::string joined;
    for (const std::string &line : capture.Lines()) {
        // Text before "updater:" is cut, so the expected patterns need not match the prefix of the
        // line.
        size_t at = line.find("updater:");
        if (at != std::string::npos) {
            joined += line.substr(at) + "|";
        }
    }
    return joined;
}

// The script exits 1 unless called as "sfdisk -l -uS -N<n> /dev/sda" and prints the file for -N1
// or -N3; an empty string makes it print nothing. Returns the joined errors of the writes, empty
// on success.
std::string InstallSfdisk(const std::string &part1, const std::string &part3)
{
    std::string why = WriteText("/tmp/part1", part1) + WriteText("/tmp/part3", part3);
    const char kScript[] = "#!/bin/sh\n"
                           "[ \"$1 $2 $4\" = \"-l -uS /dev/sda\" ] || exit 1\n"
                           "case \"$3\" in -N1) cat /tmp/part1 ;; -N3) cat /tmp/part3 ;; esac\n";
    return why + WriteFileWithParents("/sbin/sfdisk", kScript, 0755);
}

class RoomTest : public ::testing::TestWithParam<ROOM_CASE> {};

TEST_P(RoomTest, ComparesTheNeedWithThePartition)
{
    RunInSandbox([&]() -> std::string {
        const ROOM_CASE &c = GetParam();
        SyslogCapture capture;
        if (std::string why = capture.Start("/run"); !why.empty()) {
            return why;
        }
        // supportraid=no makes the check read the partitions through sfdisk; RaidRoomTest sets yes
        // to take the device path.
        std::string why = WriteFileWithParents("/etc.defaults/velainfo.conf", "supportraid=no\n") +
                          InstallSfdisk(c.part1, c.part3);
        if (!why.empty()) {
            return why;
        }
        int result = UPDTCheckSysPartitionSize(c.cbExtractKB);
        std::string log = UpdaterLines(capture);
        // Both checks run, so a failing case reports the result and the log together.
        return Expect(result == c.result, "result " + std::to_string(result)) +
               Expect(vela::test::MatchesWithNumbers(log, c.log), "log " + log);
    }, {.fMiniRoot = true});
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoomTest, ::testing::ValuesIn(kRoomCases),
                         [](const auto &info) { return std::string(info.param.szName); });

struct RAID_CASE {
    const char *szName;
    bool fRegularFile;  // "/dev/md0" as a regular file; else absent
    std::string log;
};

class RaidRoomTest : public ::testing::TestWithParam<RAID_CASE> {};

// With RAID support the capacity comes from kRaidSysDevice. An absent device fails at open, a
// regular file at the size ioctl, and both give 0 and one log line.
TEST_P(RaidRoomTest, UnknownCapacityMeansNoRoom)
{
    RunInSandbox([&]() -> std::string {
        const RAID_CASE &c = GetParam();
        // The capture puts a private tmpfs on /dev before md0 is made there.
        SyslogCapture capture;
        if (std::string why = capture.Start("/run"); !why.empty()) {
            return why;
        }
        std::string why = WriteFileWithParents("/etc.defaults/velainfo.conf", "supportraid=yes\n");
        if (c.fRegularFile) {
            // A regular file opens fine, so the failure moves on to the BLKGETSIZE64 ioctl.
            why += WriteText(kRaidSysDevice, std::string(4096, '\0'));
        }
        if (!why.empty()) {
            return why;
        }
        int result = UPDTCheckSysPartitionSize(0);
        std::string log = UpdaterLines(capture);
        return Expect(result == 0, "result") + Expect(vela::test::MatchesWithNumbers(log, c.log), "log " + log);
    }, {.fMiniRoot = true});
}

const RAID_CASE kRaidCases[] = {
    {"NoDevice", false, "updater:%d Failed to open [/dev/md0]|"},
    {"NotABlockDevice", true, "updater:%d Failed to ioctl get size [BLKGETSIZE64]|"},
};
INSTANTIATE_TEST_SUITE_P(Devices, RaidRoomTest, ::testing::ValuesIn(kRaidCases),
                         [](const auto &info) { return std::string(info.param.szName); });

}  // namespace
}  // namespace vela::test
