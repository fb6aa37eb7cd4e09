#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

namespace {
constexpr const char kOperation[] = "VELAMTDModifyFISEntry";
}

int32_t VELAMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_INFO *pEntry)
{
    if (szDevice == nullptr || pEntry == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOperation, 32);
        return -1;
    }
    vela::UniqueFd fd(open(szDevice, O_RDWR));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kOperation, 40, szDevice, errno);
        return -1;
    }
    if (ioctl(fd.get(), VELA_MTD_SET_FIS_ENTRY, pEntry) == -1) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", kOperation, szDevice, errno);
        return -1;
    }
    return 0;
}
