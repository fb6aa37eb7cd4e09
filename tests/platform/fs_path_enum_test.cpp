/*
 * Checks how mount-table lines become a list of mount points. FSPathEnumCollect reads a fixed
 * table through fmemopen under each filter case. It must append the points that pass, in table
 * order and with duplicates, after whatever the list already holds. VELAFSPathEnum is then run
 * against real tmpfs mounts made inside a sandbox, and against missing lists.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/vlibc_list.h"
#include "fs/mount_table.h"
#include "support/child_sandbox.h"
#include "support/temp_dir.h"

namespace vela::test {
namespace {

// Each line holds a device, a mount point, a type, options and two numbers. The aufs line appears
// in no expected list. The options of /volume3 contain rw but do not begin with it, and /volume1
// is listed twice.
const char kTable[] = "/dev/md0 / ext4 rw,noatime 0 0\n"
                      "none /volume1/@docker aufs rw 0 0\n"
                      "/dev/vg1 /volume1 ext4 rw,relatime 0 0\n"
                      "/dev/sdq1 /volumeUSB1/usbshare vfat ro,relatime 0 0\n"
                      "/dev/vg2 /volume2 btrfs ro 0 0\n"
                      "odd /volume3 ext4 sync,rw 0 0\n"
                      "/dev/vg1 /volume1 ext4 rw 0 0\n";

// One filter case. When fFilter is false no filter is passed at all, so szPrefix and flags go
// unused. expected holds the mount points that follow the list's first item.
struct ENUM_CASE {
    const char *szName;
    bool fFilter;
    const char *szPrefix;
    int32_t flags;
    std::vector<std::string> expected;
};

// The flags look at the start of the options field. With FS_PATH_ENUM_RW, "rw,relatime" and "rw"
// pass but "sync,rw" does not. Both flags together keep the union and drop only /volume3. A null
// prefix inside a filter lets every mount point through to the flag check.
const ENUM_CASE kCases[] = {
    {"NoFilterListsAllButAufs", false, nullptr, 0,
     {"/", "/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume3", "/volume1"}},
    {"PrefixOnly", true, "/volume", 0,
     {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume3", "/volume1"}},
    {"ReadWriteVolumesAsTheUpdaterAsks", true, "/volume", FS_PATH_ENUM_RW, {"/volume1", "/volume1"}},
    {"ReadOnly", true, "/volume", FS_PATH_ENUM_RO, {"/volumeUSB1/usbshare", "/volume2"}},
    {"BothDropOptionsBeginningWithNeither", true, "/volume", FS_PATH_ENUM_RW | FS_PATH_ENUM_RO,
     {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume1"}},
    {"NullPrefixWithFlags", true, nullptr, FS_PATH_ENUM_RW, {"/", "/volume1", "/volume1"}},
    {"PrefixOfNothing", true, "/volumeX", 0, {}},
};

class PathEnumTest : public ::testing::TestWithParam<ENUM_CASE> {};

TEST_P(PathEnumTest, KeepsTheEntriesThatPassInTableOrder)
{
    const ENUM_CASE &c = GetParam();
    STR_LIST *pList = VLIBCListAlloc(512);
    // This item must still sit at index 0 afterwards, which shows the collect call appends rather
    // than replacing the list.
    VLIBCListAppend(&pList, "before");
    FS_PATH_ENUM_FILTER filter{c.szPrefix, c.flags};
    std::string table = kTable;
    // fmemopen takes a non-const buffer, so kTable is copied into a std::string first.
    FILE *pTable = fmemopen(table.data(), table.size(), "r");
    FSPathEnumCollect(pTable, c.fFilter ? &filter : nullptr, &pList);
    fclose(pTable);
    std::vector<std::string> items;
    // Starts at 1 to skip the "before" item.
    for (int i = 1; i < pList->count; ++i) {
        items.emplace_back(VLIBCListGet(pList, i));
    }
    EXPECT_STREQ("before", VLIBCListGet(pList, 0));
    EXPECT_EQ(c.expected, items);
    VLIBCListFree(pList);
}

INSTANTIATE_TEST_SUITE_P(Filters, PathEnumTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST(VELAFSPathEnumTest, ListsRealMountPointsUnderAPrefix)
{
    TempDir temp;
    std::string dir = temp.path();
    RunInSandbox([&]() -> std::string {
        for (const char *szName : {"/volume1", "/volume2"}) {
            std::string point = dir + szName;
            // Each point gets its own tmpfs, so each shows up as its own mount-table line.
            if (mkdir(point.c_str(), 0755) != 0 || mount("t", point.c_str(), "tmpfs", 0, nullptr) != 0) {
                return Errno("mount " + point);
            }
        }
        // Remounting /volume2 read-only leaves /volume1 as the only rw mount under the prefix.
        if (mount(nullptr, (dir + "/volume2").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return Errno("remount");
        }
        std::string prefix = dir + "/volume";
        FS_PATH_ENUM_FILTER filter{prefix.c_str(), FS_PATH_ENUM_RW};
        STR_LIST *pList = VLIBCListAlloc(512);
        int result = VELAFSPathEnum(&filter, &pList);
        std::string failures;
        // The lambda returns the failure text; an empty string means every check passed.
        if (result != 0 || pList->count != 1 || VLIBCListGet(pList, 0) != dir + "/volume1") {
            failures = "result " + std::to_string(result) + ", count " + std::to_string(pList->count);
        }
        VLIBCListFree(pList);
        return failures;
    });
}

TEST(VELAFSPathEnumTest, RefusesAMissingList)
{
    STR_LIST *pList = nullptr;
    // Both a null list address and an address that holds a null list return -1.
    EXPECT_EQ(-1, VELAFSPathEnum(nullptr, nullptr));
    EXPECT_EQ(-1, VELAFSPathEnum(nullptr, &pList));
}

}  // namespace
}  // namespace vela::test
