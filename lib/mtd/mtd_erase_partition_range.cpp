#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

namespace {

constexpr const char kOperation[] = "VELAMTDErasePartitionRange";

bool InsideDevice(uint32_t start, uint32_t length, uint32_t deviceSize)
{
    return start < deviceSize && length <= deviceSize && uint64_t(start) + length <= deviceSize;
}

}  // namespace

int32_t VELAMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length)
{
    if (length == 0 || szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOperation, 86);
        return -1;
    }
    vela::UniqueFd fd(open(szDevice, O_RDWR));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kOperation, 94, szDevice, errno);
        return -1;
    }
    mtd_info_user info{};
    if (ioctl(fd.get(), VELA_MEMGETINFO, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", kOperation, 102, szDevice, errno);
        return -1;
    }
    if (!InsideDevice(start, length, info.size)) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOperation, 108);
        return -1;
    }
    erase_info_user erase{start, length};
    if (ioctl(fd.get(), VELA_MEMERASE, &erase) == -1) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
