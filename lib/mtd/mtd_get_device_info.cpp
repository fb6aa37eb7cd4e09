#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

namespace {
constexpr const char kOperation[] = "VELAMTDGetDeviceInfo";
constexpr uint32_t kInfoSize = sizeof(mtd_info_user);
}  // namespace

int32_t VELAMTDGetDeviceInfo(const char *szDevice, void *pBuffer, uint32_t cbBuffer)
{
    if (szDevice == nullptr || pBuffer == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOperation, 30);
        return -1;
    }
    if (cbBuffer < kInfoSize) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOperation, 36);
        return -1;
    }
    memset(pBuffer, 0, cbBuffer);
    vela::UniqueFd fd(open(szDevice, O_RDONLY));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", kOperation, 46, errno);
        return -1;
    }
    if (ioctl(fd.get(), VELA_MEMGETINFO, pBuffer) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", kOperation, 53, errno);
        return -1;
    }
    return 0;
}
