#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

namespace {
constexpr const char kOperation[] = "VELAMTDILock";
}

int32_t VELAMTDILock(const char *szDevice, int32_t lock)
{
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOperation, 34);
        return -1;
    }
    const unsigned long request = lock == 1 ? VELA_MEMLOCK : VELA_MEMUNLOCK;
    vela::UniqueFd fd(open(szDevice, O_RDWR));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kOperation, 50, szDevice, errno);
        return -1;
    }
    mtd_info_user info{};
    if (ioctl(fd.get(), VELA_MEMGETINFO, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", kOperation, 58, szDevice, errno);
        return -1;
    }
    erase_info_user range{0, info.size};
    if (ioctl(fd.get(), request, &range) == -1) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
