// The appliance's storage as the real code sees it: mount table, statfs,
// block sizes, the sfdisk stand-in and a system on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "appliance/appliance_fixture.h"
#include "appliance/volumes.h"
#include "disk/vela_disk.h"
#include "fs/vela_fs.h"
#include "support/files.h"
#include "updater/checks/room.h"
#include "updater/common/version.h"
#include "updater/common/shell.h"
#include "updater/common/run_state.h"

namespace vela::appliance {
namespace {

// Bytes in a mebibyte; sizes given to the storage builder and compared with FS_INFO totals are in
// bytes.
constexpr uint64_t kMiB = 1024 * 1024;

// True when any syslog line captured for the run contains text as a substring, so the wanted text
// may be only part of a longer message.
bool Logged(const RunResult &r, const std::string &text)
{
    for (const std::string &message : r.SyslogMessages()) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class StorageTest : public ApplianceTest {
protected:
    // Attaches the storage; false (test failure) when it cannot be built.
    bool AttachStorage()
    {
        if (!storage_.Attach(sandbox_)) {
            ADD_FAILURE() << storage_.error();
            return false;
        }
        return true;
    }

    // Collects volumes, block devices and partitions through chained Add calls; AttachStorage has
    // to come after all of them and before RunInAppliance.
    Storage storage_;
};

TEST_F(StorageTest, VolumesShowInTheMountTableWithTheirRoomAndAccess)
{
    // Volume1 takes the default kind and access, which the checks below expect to be ext3 and
    // read-write; the trailing true on the USB share is what makes it read-only.
    storage_.AddVolume("/volume1", 64 * kMiB)
        .AddVolume("/volume2", 32 * kMiB, VolumeKind::Ext4)
        .AddVolume("/volumeUSB1/usbshare", 8 * kMiB, VolumeKind::Tmpfs, true);
    ASSERT_TRUE(AttachStorage());
    RunResult r = RunInAppliance([] {
        int failures = 0;
        FS_INFO *pInfo = nullptr;
        // Volume1 must report exactly 64 MiB, while volume2 only needs a non-zero total no larger
        // than 32 MiB, leaving room for whatever the ext4 layout itself takes.
        if (FSInfoGet("/volume1", &pInfo) != 1 || pInfo->type != FS_TYPE_EXT3 || pInfo->access != FS_ACCESS_RW ||
            pInfo->cbTotal != 64 * kMiB) {
            printf("volume1 wrong\n");
            ++failures;
        }
        FSInfoFree(pInfo);
        pInfo = nullptr;
        if (FSInfoGet("/volume2", &pInfo) != 1 || pInfo->type != FS_TYPE_EXT4 ||
            strcmp(pInfo->szDevice, "/dev/volume2") != 0 || pInfo->cbTotal == 0 || pInfo->cbTotal > 32 * kMiB) {
            printf("volume2 wrong: %s\n", pInfo != nullptr ? pInfo->szDevice : "none");
            ++failures;
        }
        FSInfoFree(pInfo);
        pInfo = nullptr;
        if (FSInfoGet("/volumeUSB1/usbshare", &pInfo) != 1 || pInfo->access != FS_ACCESS_RO) {
            printf("usb share not read-only\n");
            ++failures;
        }
        FSInfoFree(pInfo);
        // What the room checks ask for: read-write internal volumes.
        FS_PATH_ENUM_FILTER filter{"/volume", FS_PATH_ENUM_RW};
        STR_LIST *pList = VLIBCListAlloc(512);
        VELAFSPathEnum(&filter, &pList);
        std::string listed;
        for (int i = 0; i < pList->count; ++i) {
            listed += std::string(VLIBCListGet(pList, i)) + " ";
        }
        VLIBCListFree(pList);
        // Only the read-write internal volumes pass the filter, in this order; the read-only USB
        // share must be left out although it also starts with "/volume".
        if (listed != "/volume1 /volume2 ") {
            printf("listed: %s\n", listed.c_str());
            ++failures;
        }
        return failures;
    });
    EXPECT_EQ(0, r.exitStatus) << r.out << r.err;
}

TEST_F(StorageTest, RaidSystemPartitionIsSizedThroughTheBlockDevice)
{
    // With RAID support switched on, the system device is expected to be the md0 block device
    // rather than a partition.
    sandbox_.SetEtcDefault("velainfo.conf", "supportraid=\"yes\"\n");
    storage_.AddBlockDevice("md0", 10 * kMiB);
    ASSERT_TRUE(AttachStorage());
    RunResult r = RunInAppliance([] {
        int fd = open("/dev/md0", O_RDONLY);
        uint64_t cb = 0;
        // The size is read with the BLKGETSIZE64 ioctl, which must report exactly the 10 MiB the
        // device was added with.
        bool fSized = fd >= 0 && ioctl(fd, BLKGETSIZE64, &cb) == 0 && cb == 10 * kMiB;
        close(fd);
        char szDev[32];
        VELADiskSysDevicePathGet(szDev, sizeof(szDev));
        // 10485760 bytes hold exactly the margin.
        return fSized && strcmp(szDev, "/dev/md0") == 0 && UPDTCheckSysPartitionSize(0) == 1 &&
                       UPDTCheckSysPartitionSize(1) == 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, r.exitStatus) << r.out << r.err;
    // 10 MiB is 10240 KiB: a check asking for 0 extra needs the 10240 margin and passes, while
    // asking for 1 more needs 10241 and fails with this message.
    EXPECT_TRUE(Logged(r, "System Partition is not sufficient. (10240 < 10241)"));
}

TEST_F(StorageTest, ResizableLayoutThroughTheSfdiskStandIn)
{
    sandbox_.SetEtcDefault("velainfo.conf", "supportraid=\"no\"\n");
    // Partitions are given as disk, number, start sector, sector count and type; partition 3 is
    // the one RCPartitionConfigs is asked about below.
    storage_.AddPartition({"sda", 1, 63, 530082, 0x83}).AddPartition({"sda", 3, 1333332, 1000000, 0xfd});
    ASSERT_TRUE(AttachStorage());
    RunResult r = RunInAppliance([] {
        uint64_t start = 0;
        uint32_t type = 0;
        int64_t cSectors = RCPartitionConfigs(3, "sda", &start, &type);
        if (cSectors != 1000000 || start != 1333332 || type != 0xfd) {
            return 1;
        }
        // The room left is 361431 with the same 10240 margin taken off, so asking for exactly the
        // difference passes and one more fails.
        return UPDTCheckSysPartitionSize(361431 - 10240) == 1 && UPDTCheckSysPartitionSize(361431 - 10240 + 1) == 0
                   ? 0
                   : 2;
    });
    EXPECT_EQ(0, r.exitStatus) << r.out << r.err;
    std::optional<std::string> calls = sandbox_.ReadFile(kSfdiskCallsPath);
    ASSERT_TRUE(calls.has_value());
    // Every sfdisk call is logged: one for partition 3 by RCPartitionConfigs, then each of the two
    // room checks asks for partition 1 and then partition 3, five calls in all.
    EXPECT_EQ("-l -uS -N3 /dev/sda\n-l -uS -N1 /dev/sda\n-l -uS -N3 /dev/sda\n-l -uS -N1 /dev/sda\n"
              "-l -uS -N3 /dev/sda\n",
              *calls);
}

TEST_F(StorageTest, UnknownPartitionFailsTheQuery)
{
    storage_.AddPartitionLine("sda", 1, "/dev/sda1 63 100 38 83");  // type at the line's end
    ASSERT_TRUE(AttachStorage());
    RunResult r = RunInAppliance([] {
        uint64_t start = 0;
        uint32_t type = 0;
        // Partition 1 has a line the query cannot use and partition 2 has none; both must give -1
        // rather than a sector count.
        return RCPartitionConfigs(1, "sda", &start, &type) == -1 && RCPartitionConfigs(2, "sda", &start, &type) == -1
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, r.exitStatus) << r.out << r.err;
}

TEST_F(StorageTest, SystemOnDiskIsMountedOnTmpRootOnceAndUnmounted)
{
    sandbox_.SetInstaller(true);
    storage_.AddSystemOnDisk("sda1",
                             "majorversion=\"6\"\nminorversion=\"1\"\nbuildphase=\"0\"\nbuildnumber=\"15284\"\n",
                             "unique=\"kvr_ds_arm\"\n");
    ASSERT_TRUE(AttachStorage());
    RunResult r = RunInAppliance([] {
        // Tells the updater code in the child that it runs in the installer, matching the sandbox
        // set up by SetInstaller.
        gfInstallerEnv = 1;
        if (UPDTMountRoot("/dev/sda1") != 0) {
            return 1;
        }
        SYS_VERSION_INFO info{};
        int code = 0;
        // majorversion 6 and minorversion 1 in the system's version file come back as version 601,
        // and the build number as 15284.
        if (UPDTGetSysVersion(kTmpRoot, &info, &code) != 0 || info.buildnumber != 15284 || info.version != 601) {
            return 2;
        }
        // A second mount of the same device must still return 0 without mounting again; it only
        // logs that the device is already mounted, which the end of the test checks.
        if (UPDTMountRoot("/dev/sda1") != 0) {
            return 3;
        }
        std::string mounts = test::ReadFile("/proc/mounts");
        size_t first = mounts.find("/dev/sda1 /tmpRoot ext4");
        // The first find anchors on the ext4 entry; any later entry for the device on /tmpRoot
        // would mean the root was mounted twice.
        if (first == std::string::npos || mounts.find("/dev/sda1 /tmpRoot", first + 1) != std::string::npos) {
            printf("%s", mounts.c_str());
            return 4;
        }
        // After UPDTUmount no mount line may name /tmpRoot at all.
        if (UPDTUmount(kTmpRoot) != 0 || test::ReadFile("/proc/mounts").find(" /tmpRoot ") != std::string::npos) {
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(0, r.exitStatus) << r.out << r.err;
    EXPECT_TRUE(Logged(r, "already mounted. dev=/dev/sda1, path=/tmpRoot"));
}

}  // namespace
}  // namespace vela::appliance
