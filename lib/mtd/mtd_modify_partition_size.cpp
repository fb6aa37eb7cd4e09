/*
 * Tells the flash driver where the device's partition now lies, sending the offset and size in one
 * ioctl on the device opened read-write.
 */
#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>

#include "mtd/mtd_internal.h"

namespace {
constexpr const char kOperation[] = "VELAMTDModifyPartitionSize";
}

int32_t VELAMTDModifyPartitionSize(const char *szDevice, int32_t offset, int32_t size)
{
    if (szDevice == nullptr) {
        return vela::mtd::ParameterError(kOperation, 32);
    }
    const vela::UniqueFd fd = vela::mtd::OpenToChange(kOperation, 42, szDevice);
    if (!fd.valid()) {
        return -1;
    }
    // The signed arguments are reinterpreted as unsigned, so -1 would reach the driver as
    // 0xFFFFFFFF; no range check is made here.
    MTD_PARTITION_PLACEMENT placement{static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
    if (ioctl(fd.get(), VELA_MTD_SET_PARTITION, &placement) == -1) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
