#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

namespace {
constexpr const char kOperation[] = "VELAMTDModifyPartitionSize";
}

int32_t VELAMTDModifyPartitionSize(const char *szDevice, int32_t offset, int32_t size)
{
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOperation, 32);
        return -1;
    }
    vela::UniqueFd fd(open(szDevice, O_RDWR));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kOperation, 42, szDevice, errno);
        return -1;
    }
    MTD_PARTITION_PLACEMENT placement{static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
    if (ioctl(fd.get(), VELA_MTD_SET_PARTITION, &placement) == -1) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
