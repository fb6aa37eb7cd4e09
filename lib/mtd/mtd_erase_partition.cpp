/*
 * Erases a whole MTD device: it is opened read-write, its size read with MEMGETINFO, and one
 * MEMERASE sent from offset 0 for that many bytes.
 */
#include "mtd/mtd_internal.h"

namespace {
constexpr const char kOperation[] = "VELAMTDErasePartition";
}

int32_t VELAMTDErasePartition(const char *szDevice)
{
    if (szDevice == nullptr) {
        return vela::mtd::ParameterError(kOperation, 32);
    }
    mtd_info_user info{};
    const vela::UniqueFd fd = vela::mtd::OpenWithGeometry(kOperation, 40, 48, szDevice, &info);
    if (!fd.valid()) {
        return -1;
    }
    return vela::mtd::EraseRange(fd, szDevice, 0, info.size) ? 0 : -1;
}
