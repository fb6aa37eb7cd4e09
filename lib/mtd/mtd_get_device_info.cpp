/*
 * Copies an MTD device's geometry into a caller's buffer: the arguments are checked, the whole
 * buffer is zeroed, the device is opened read-only, and MEMGETINFO fills the record at its start.
 */
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <syslog.h>

#include "mtd/mtd_internal.h"

namespace {
constexpr const char kOperation[] = "VELAMTDGetDeviceInfo";
constexpr uint32_t kInfoSize = sizeof(mtd_info_user);
}  // namespace

int32_t VELAMTDGetDeviceInfo(const char *szDevice, void *pBuffer, uint32_t cbBuffer)
{
    if (szDevice == nullptr || pBuffer == nullptr) {
        return vela::mtd::ParameterError(kOperation, 30);
    }
    if (cbBuffer < kInfoSize) {
        return vela::mtd::ParameterError(kOperation, 36);
    }
    // Bytes past the record stay zero, and the buffer is zeroed even when the open or the ioctl
    // then fails.
    memset(pBuffer, 0, cbBuffer);
    const vela::UniqueFd fd = vela::mtd::OpenToRead(kOperation, 46, szDevice);
    if (!fd.valid()) {
        return -1;
    }
    if (ioctl(fd.get(), VELA_MEMGETINFO, pBuffer) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", kOperation, 53, errno);
        return -1;
    }
    return 0;
}
