/*
 * Tests how file system records are built from a mount table. FSTypeOf is checked on its own.
 * CollectTest feeds a table as text through fmemopen to FSInfoCollect with FakeStatfs, which
 * answers from gFakeStatfs by mount point and can fail on a chosen call number; it then reads the
 * records placed in slots_ at the index of each requested path. The remaining tests run FSInfoGet,
 * FSInfoGetAll and VELAFSGetFSAvailSize against real directories, mounting tmpfs inside
 * RunInSandbox. TearDown frees the records and resets the fake state between fixture tests.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/scoped.h"
#include "core/vlibc_list.h"
#include "fs/mount_table.h"
#include "support/child_sandbox.h"
#include "support/temp_dir.h"

namespace vela::test {
namespace {

struct TYPE_CASE {
    const char *szMountType;
    uint32_t magic;
    int32_t type;
};

TEST(FSTypeOfTest, MountTypeDecidesFirstThenTheMagic)
{
    // The mount type wins over the magic: ext2 maps to FS_TYPE_EXT3, ext4 stays FS_TYPE_EXT4 with
    // a mismatched magic, tmpfs counts as FS_TYPE_EXT3 and plain fuse as FS_TYPE_NTFS, while
    // fuse.glusterfs gets its own type. Types with no mapping give -1.
    const TYPE_CASE kCases[] = {
        {"vfat", 0x4D44, FS_TYPE_FAT},           {"ext3", 0xEF53, FS_TYPE_EXT3},
        {"ext2", 0xEF53, FS_TYPE_EXT3},          {"ext4", 0xEF53, FS_TYPE_EXT4},
        {"ext4", 0x1234, FS_TYPE_EXT4},          {"tmpfs", 0x01021994, FS_TYPE_EXT3},
        {"btrfs", 0x9123683E, FS_TYPE_BTRFS},    {"zfs", 0x2FC12FC1, FS_TYPE_ZFS},
        {"ntfs", 0x5346544E, FS_TYPE_NTFS},      {"fuse", 0x65735546, FS_TYPE_NTFS},
        {"cifs", 0xFF534D42, FS_TYPE_CIFS},      {"hfsplus", 0x482B, FS_TYPE_HFSPLUS},
        {"iso9660", 0x9660, FS_TYPE_ISO9660},    {"udf", 0x15013346, FS_TYPE_UDF},
        {"fuse.glusterfs", 0x65735546, FS_TYPE_GLUSTERFS},
        {"ubifs", 0x24051905, FS_TYPE_UBIFS},    {"aufs", 0x61756673, FS_TYPE_AUFS},
        {"nfs", 0x6969, FS_TYPE_NFS},            {"exfat", 0x2011BAB0, FS_TYPE_EXFAT},
        {"proc", 0x9FA0, -1},                    {"overlay", 0x794C7630, -1},
    };
    for (const TYPE_CASE &c : kCases) {
        EXPECT_EQ(c.type, FSTypeOf(c.szMountType, c.magic)) << c.szMountType << " " << std::hex << c.magic;
    }
}

// statfs answers by mount point: missing points fail.
std::map<std::string, struct statfs> gFakeStatfs;
int gStatfsCalls;
int gFailingStatfsCall;  // 1-based; 0: none fails

int FakeStatfs(const char *szPath, struct statfs *pStat)
{
    // The counter is raised before the lookup, so the chosen call fails with EIO whatever path it
    // asks for. The numbering counts every call, including calls for missing paths.
    if (++gStatfsCalls == gFailingStatfsCall) {
        errno = EIO;
        return -1;
    }
    auto it = gFakeStatfs.find(szPath);
    if (it == gFakeStatfs.end()) {
        errno = ENOENT;
        return -1;
    }
    *pStat = it->second;
    return 0;
}

// Sizes default to 4096-byte blocks, 100 in total and 10 available; the inode counts are fixed at
// 7 free of 9.
struct statfs Stat(uint32_t magic, int64_t bsize = 4096, uint64_t blocks = 100, uint64_t bavail = 10)
{
    struct statfs st {};
    st.f_type = static_cast<decltype(st.f_type)>(magic);
    st.f_bsize = static_cast<decltype(st.f_bsize)>(bsize);
    st.f_blocks = blocks;
    st.f_bavail = bavail;
    st.f_ffree = 7;
    st.f_files = 9;
    return st;
}

// Collects from a mount table given as text.
class CollectTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (FS_INFO *pInfo : slots_) {
            FSInfoFree(pInfo);
        }
        gFakeStatfs.clear();
        gStatfsCalls = 0;
        gFailingStatfsCall = 0;
    }

    int Collect(const std::string &table, const std::vector<std::string> &paths)
    {
        vela::UniqueList list(512);
        for (const std::string &path : paths) {
            VLIBCListAppend(list.address(), path.c_str());
        }
        // One slot per path plus one more, all null at the start; a slot still null afterwards
        // means that path got no record.
        slots_.assign(paths.size() + 1, nullptr);
        // In read mode fmemopen only reads the string's bytes, so the table is parsed from memory
        // without a file.
        FILE *pTable = fmemopen(const_cast<char *>(table.data()), table.size(), "r");
        int result = FSInfoCollect(pTable, list.get(), slots_.data(), FakeStatfs);
        fclose(pTable);
        return result;
    }

    std::vector<FS_INFO *> slots_;
};

TEST_F(CollectTest, RecordsLandInTheSlotsOfTheRequestedPaths)
{
    gFakeStatfs["/a"] = Stat(0xEF53);
    gFakeStatfs["/b"] = Stat(0x01021994, 1024, 50, 20);
    gFakeStatfs["/c"] = Stat(0x6969);
    std::string table = "/dev/c /c nfs rw 0 0\n"
                        "/dev/sdb1 /b tmpfs ro,relatime 0 0\n"
                        "/dev/md0 /other ext4 rw 0 0\n"
                        "/dev/sda1 /a ext4 rw,errors=corrupt 0 0\n";
    // Records follow the order of the request, not of the table; /other is not requested and adds
    // nothing.
    ASSERT_EQ(3, Collect(table, {"/a", "/b", "/c"}));
    ASSERT_NE(nullptr, slots_[0]);
    EXPECT_STREQ("/a", slots_[0]->szMountPath);
    EXPECT_STREQ("/dev/sda1", slots_[0]->szDevice);
    EXPECT_EQ(FS_TYPE_EXT4, slots_[0]->type);
    EXPECT_EQ(FS_ACCESS_RO, slots_[0]->access);  // marked corrupt
    ASSERT_NE(nullptr, slots_[1]);
    EXPECT_EQ(FS_TYPE_EXT3, slots_[1]->type);
    EXPECT_EQ(FS_ACCESS_RO, slots_[1]->access);
    // Available and total bytes are the block size times the block counts: 1024 × 20 = 20480 and
    // 1024 × 50 = 51200.
    EXPECT_EQ(1024u * 20, slots_[1]->cbAvail);
    EXPECT_EQ(1024u * 50, slots_[1]->cbTotal);
    EXPECT_EQ(7u, slots_[1]->cInodeFree);
    EXPECT_EQ(9u, slots_[1]->cInodeTotal);
    ASSERT_NE(nullptr, slots_[2]);
    EXPECT_EQ(FS_TYPE_NFS, slots_[2]->type);
    EXPECT_EQ(FS_ACCESS_RW, slots_[2]->access);
}

TEST_F(CollectTest, LaterEntryOfAMountPointReplacesTheEarlierOne)
{
    gFakeStatfs["/v"] = Stat(0x01021994);
    std::string table = "first /v tmpfs rw 0 0\n"
                        "second /v tmpfs ro 0 0\n";
    ASSERT_EQ(1, Collect(table, {"/v"}));
    ASSERT_NE(nullptr, slots_[0]);
    EXPECT_STREQ("second", slots_[0]->szDevice);
    EXPECT_EQ(FS_ACCESS_RO, slots_[0]->access);
}

TEST_F(CollectTest, CountIsTheRecordsPresentWhenTheLaterEntryIsDropped)
{
    gFakeStatfs["/v"] = Stat(0x01021994);
    gFakeStatfs["/w"] = Stat(0x01021994);
    // The file system mounted over /v cannot be asked: /v ends with none.
    gFailingStatfsCall = 3;
    std::string table = "first /v tmpfs rw 0 0\n"
                        "/dev/w /w tmpfs rw 0 0\n"
                        "over /v tmpfs rw 0 0\n";
    // statfs call 1 is for first /v, call 2 for /w and call 3 for over /v. The failure removes the
    // /v record made by call 1, so the count is 1, the records left, not the 2 that were made.
    EXPECT_EQ(1, Collect(table, {"/v", "/w"}));
    EXPECT_EQ(nullptr, slots_[0]);
    EXPECT_NE(nullptr, slots_[1]);
}

TEST_F(CollectTest, SkippedAndUnknownEntriesMakeNoRecord)
{
    gFakeStatfs["/aufs"] = Stat(0x61756673);
    gFakeStatfs["/proc"] = Stat(0x9FA0);
    std::string table = "none /aufs aufs rw 0 0\n"
                        "proc /proc proc rw 0 0\n"
                        "gone /gone ext4 rw 0 0\n";
    // aufs is dropped although FSTypeOf knows it, proc has no type, statfs fails with ENOENT for
    // /gone, and /absent is not in the table, so no slot is filled.
    EXPECT_EQ(0, Collect(table, {"/aufs", "/proc", "/gone", "/absent"}));
    for (FS_INFO *pInfo : slots_) {
        EXPECT_EQ(nullptr, pInfo);
    }
}

TEST_F(CollectTest, SearchWrapsAroundFromTheLastMatch)
{
    for (const char *szPath : {"/a", "/b", "/c"}) {
        gFakeStatfs[szPath] = Stat(0xEF53);
    }
    // The table names /c before /a and /b, so after matching /c the search must go back to the
    // start to find the others.
    std::string table = "dc /c ext3 rw 0 0\n"
                        "da /a ext3 rw 0 0\n"
                        "db /b ext3 rw 0 0\n";
    ASSERT_EQ(3, Collect(table, {"/a", "/b", "/c"}));
    EXPECT_STREQ("da", slots_[0]->szDevice);
    EXPECT_STREQ("db", slots_[1]->szDevice);
    EXPECT_STREQ("dc", slots_[2]->szDevice);
}

TEST_F(CollectTest, LongFieldsAreCutToTheirSize)
{
    std::string longPoint = "/" + std::string(300, 'p');
    std::string longDevice(300, 'd');
    gFakeStatfs[longPoint] = Stat(0xEF53);
    // statfs is found under the full 301-byte path, so only the stored copies are cut, to 255
    // characters each.
    ASSERT_EQ(1, Collect(longDevice + " " + longPoint + " ext3 rw 0 0\n", {longPoint}));
    EXPECT_EQ(longPoint.substr(0, 255), slots_[0]->szMountPath);
    EXPECT_EQ(longDevice.substr(0, 255), slots_[0]->szDevice);
}

TEST_F(CollectTest, BlockSizeIsTakenAsSigned32Bits)
{
    // A block size with bit 31 set counts as negative; the products are
    // formed in 64 bits.
    gFakeStatfs["/v"] = Stat(0xEF53, INT64_C(0x80000000), 2, 1);
    ASSERT_EQ(1, Collect("d /v ext3 rw 0 0\n", {"/v"}));
    // 0x80000000 as a signed 32-bit value is -2147483648. Times 1 available block it stays that;
    // times 2 total blocks it is -4294967296. Both are read back as uint64_t.
    EXPECT_EQ(static_cast<uint64_t>(INT64_C(-2147483648)), slots_[0]->cbAvail);
    EXPECT_EQ(static_cast<uint64_t>(INT64_C(-2147483648) * 2), slots_[0]->cbTotal);
}

// The real mount table of a private mount namespace.
std::string Expect(bool fOk, const std::string &what)
{
    return fOk ? "" : what + "\n";
}

TEST(FSInfoGetTest, DescribesARealTmpfs)
{
    TempDir temp;
    std::string dir = temp.path();
    RunInSandbox([&]() -> std::string {
        if (mount("vol1", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return Errno("tmpfs");
        }
        FS_INFO *pInfo = nullptr;
        // A real mount point yields 1 and a record; tmpfs is reported as FS_TYPE_EXT3, and size=1m
        // as 1048576 total bytes.
        int result = FSInfoGet(dir.c_str(), &pInfo);
        if (result != 1 || pInfo == nullptr) {
            return "result " + std::to_string(result);
        }
        std::string failures = Expect(std::string(pInfo->szDevice) == "vol1", pInfo->szDevice) +
                               Expect(pInfo->type == FS_TYPE_EXT3, "type") +
                               Expect(pInfo->access == FS_ACCESS_RW, "access") +
                               Expect(pInfo->cbTotal == 1024 * 1024, "total " + std::to_string(pInfo->cbTotal));
        FSInfoFree(pInfo);
        // Remounting read-only in place lets the same mount point be checked for FS_ACCESS_RO.
        if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return Errno("remount");
        }
        pInfo = nullptr;
        result = FSInfoGet(dir.c_str(), &pInfo);
        failures += Expect(result == 1 && pInfo != nullptr && pInfo->access == FS_ACCESS_RO, "read-only");
        FSInfoFree(pInfo);
        return failures;
    });
}

TEST(FSInfoGetTest, PathsThatAreNoMountPointGiveNoRecord)
{
    TempDir temp;
    std::string dir = temp.path();
    for (const std::string &path : {dir, dir + "/"}) {
        // A non-null start value shows that FSInfoGet writes nullptr when it finds no record, with
        // or without a trailing slash.
        FS_INFO *pInfo = reinterpret_cast<FS_INFO *>(0x1);
        EXPECT_EQ(0, FSInfoGet(path.c_str(), &pInfo)) << path;
        EXPECT_EQ(nullptr, pInfo) << path;
    }
}

TEST(FSInfoGetTest, RefusesNullArguments)
{
    FS_INFO *pInfo = nullptr;
    EXPECT_EQ(-1, FSInfoGet(nullptr, &pInfo));
    EXPECT_EQ(-1, FSInfoGet("/", nullptr));
    FS_INFO **rgpInfo = reinterpret_cast<FS_INFO **>(0x1);
    EXPECT_EQ(-1, FSInfoGetAll(nullptr, &rgpInfo));
    // Even a refused call overwrites the output with nullptr.
    EXPECT_EQ(nullptr, rgpInfo);
}

TEST(FSInfoGetTest, EmptyListGivesAnEmptyArray)
{
    STR_LIST *pList = VLIBCListAlloc(512);
    FS_INFO **rgpInfo = nullptr;
    EXPECT_EQ(0, FSInfoGetAll(pList, &rgpInfo));
    // An empty list still gives an allocated array, which is released with free.
    EXPECT_NE(nullptr, rgpInfo);
    free(rgpInfo);
    VLIBCListFree(pList);
}

TEST(FSGetFSAvailSizeTest, FreeRoomOfARealTmpfs)
{
    TempDir temp;
    std::string dir = temp.path();
    RunInSandbox([&]() -> std::string {
        if (mount("vol1", dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
            return Errno("tmpfs");
        }
        if (std::string why = WriteText(dir + "/f", std::string(1024 * 1024, 'x')); !why.empty()) {
            return why;
        }
        // The path is a file inside the mount. Writing 1 MiB on a 2 MiB tmpfs leaves 1048576 bytes
        // available, and NULL or a missing path gives 0.
        uint64_t cbAvail = VELAFSGetFSAvailSize((dir + "/f").c_str());
        return Expect(cbAvail == 1024 * 1024, "available " + std::to_string(cbAvail)) +
               Expect(VELAFSGetFSAvailSize(nullptr) == 0, "NULL") +
               Expect(VELAFSGetFSAvailSize((dir + "/missing/x").c_str()) == 0, "missing path");
    });
}

}  // namespace
}  // namespace vela::test
