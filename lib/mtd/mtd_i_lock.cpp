/*
 * Locks or unlocks an entire MTD device. The device is opened read-write and its size read with
 * MEMGETINFO. Then MEMLOCK or MEMUNLOCK is sent for the range from offset 0 over that size.
 */
#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>

#include "mtd/mtd_internal.h"

namespace {
constexpr const char kOperation[] = "VELAMTDILock";
}

int32_t VELAMTDILock(const char *szDevice, int32_t lock)
{
    if (szDevice == nullptr) {
        return vela::mtd::ParameterError(kOperation, 34);
    }
    const unsigned long request = lock == 1 ? VELA_MEMLOCK : VELA_MEMUNLOCK;
    mtd_info_user info{};
    const vela::UniqueFd fd = vela::mtd::OpenWithGeometry(kOperation, 50, 58, szDevice, &info);
    if (!fd.valid()) {
        return -1;
    }
    erase_info_user range{0, info.size};
    // Only -1 from the ioctl counts as failure; the log line does not say whether a lock or an
    // unlock was tried.
    if (ioctl(fd.get(), request, &range) == -1) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
