#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "conf/vela_conf.h"
#include "core/scoped.h"
#include "disk/vela_disk.h"
#include "updater/checks/room.h"
#include "updater/common/log.h"

namespace {
constexpr const char kSourceName[] = "updater";
constexpr int64_t kMarginKB = 10240;
constexpr uint32_t kResizableCapacityKB = 361431;
constexpr int64_t kResizableSectors[] = {530082, 273042};
constexpr uint64_t kLastTooEarlyPart3Start = 1333331;
constexpr const char kSysDisk[] = "/dev/sda";

// The capacity is a 32-bit count of KB; a device beyond its range is
// credited with the largest count rather than a wrapped-around one.
uint32_t CapacityKB(uint64_t cKB)
{
    return cKB > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cKB);
}

// The capacity in KB, or false when it cannot be learned.
bool RaidCapacity(uint32_t *pCapacityKB)
{
    vela::UniqueFd fd(open(kRaidSysDevice, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        UPDT_LOG("Failed to open [%s]", kRaidSysDevice);
        return false;
    }
    uint64_t cbSize = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &cbSize) != 0) {
        UPDT_LOG("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    *pCapacityKB = CapacityKB(cbSize / 1024);
    return true;
}

bool PartitionCapacity(uint32_t *pCapacityKB)
{
    uint64_t startSector = 0;
    uint32_t type = 0;
    int64_t cSectors = RCPartitionConfigs(1, kSysDisk, &startSector, &type);
    if (cSectors < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    *pCapacityKB = UPDTIsSysPartitionResizable(cSectors) ? kResizableCapacityKB
                                                         : CapacityKB(static_cast<uint64_t>(cSectors) / 2);
    return true;
}

// extract + margin without overflow: a sum beyond the range needs more
// than any partition holds.
bool NeedFits(int64_t cbExtractKB, uint32_t capacityKB)
{
    return cbExtractKB <= static_cast<int64_t>(capacityKB) - kMarginKB;
}

// The need as logged; saturates instead of wrapping.
long long NeedKB(int64_t cbExtractKB)
{
    return cbExtractKB > INT64_MAX - kMarginKB ? INT64_MAX : cbExtractKB + kMarginKB;
}
}  // namespace

int UPDTIsSysPartitionResizable(int64_t cSectors)
{
    uint64_t part3Start = 0;
    uint32_t type = 0;
    if (RCPartitionConfigs(3, kSysDisk, &part3Start, &type) < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (part3Start <= kLastTooEarlyPart3Start) {
        UPDT_LOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(part3Start));
        return 0;
    }
    for (int64_t sectors : kResizableSectors) {
        if (cSectors == sectors) {
            return 1;
        }
    }
    return 0;
}

int UPDTCheckSysPartitionSize(int64_t cbExtractKB)
{
    uint32_t capacityKB = 0;
    bool fKnown = VELAConfSupportRaid() ? RaidCapacity(&capacityKB) : PartitionCapacity(&capacityKB);
    if (!fKnown) {
        return 0;
    }
    if (NeedFits(cbExtractKB, capacityKB)) {
        return 1;
    }
    UPDT_LOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacityKB),
             NeedKB(cbExtractKB));
    return 0;
}
