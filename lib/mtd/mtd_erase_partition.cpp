#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

namespace {
constexpr const char kOperation[] = "VELAMTDErasePartition";
}

int32_t VELAMTDErasePartition(const char *szDevice)
{
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOperation, 32);
        return -1;
    }
    vela::UniqueFd fd(open(szDevice, O_RDWR));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kOperation, 40, szDevice, errno);
        return -1;
    }
    mtd_info_user info{};
    if (ioctl(fd.get(), VELA_MEMGETINFO, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", kOperation, 48, szDevice, errno);
        return -1;
    }
    erase_info_user erase{0, info.size};
    if (ioctl(fd.get(), VELA_MEMERASE, &erase) == -1) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
