/*
 * Erases a caller-chosen byte range of an MTD device once the range is checked to lie wholly
 * inside the size MEMGETINFO reports.
 */
#include "mtd/mtd_internal.h"

namespace {

constexpr const char kOperation[] = "VELAMTDErasePartitionRange";

// The sum is taken in 64 bits so it cannot wrap. E.g. size 0x10000, start 0xF000, length 0x1000
// ends exactly at 0x10000 and is accepted; length 0x1001 is refused.
bool InsideDevice(uint32_t start, uint32_t length, uint32_t deviceSize)
{
    return start < deviceSize && length <= deviceSize && uint64_t(start) + length <= deviceSize;
}

}  // namespace

int32_t VELAMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length)
{
    if (length == 0 || szDevice == nullptr) {
        return vela::mtd::ParameterError(kOperation, 86);
    }
    mtd_info_user info{};
    const vela::UniqueFd fd = vela::mtd::OpenWithGeometry(kOperation, 94, 102, szDevice, &info);
    if (!fd.valid()) {
        return -1;
    }
    if (!InsideDevice(start, length, info.size)) {
        return vela::mtd::ParameterError(kOperation, 108);
    }
    return vela::mtd::EraseRange(fd, szDevice, start, length) ? 0 : -1;
}
