/*
 * Sends one flash-directory entry rewrite to the appliance's flash driver through an ioctl on the
 * device opened read-write. The entry is passed on as given, with no check of its fields.
 */
#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>

#include "mtd/mtd_internal.h"

namespace {
constexpr const char kOperation[] = "VELAMTDModifyFISEntry";
}

int32_t VELAMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_INFO *pEntry)
{
    if (szDevice == nullptr || pEntry == nullptr) {
        return vela::mtd::ParameterError(kOperation, 32);
    }
    const vela::UniqueFd fd = vela::mtd::OpenToChange(kOperation, 40, szDevice);
    if (!fd.valid()) {
        return -1;
    }
    if (ioctl(fd.get(), VELA_MTD_SET_FIS_ENTRY, pEntry) == -1) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", kOperation, szDevice, errno);
        return -1;
    }
    return 0;
}
