// Shared by the MTD operations: how each checks its arguments, opens its
// device and reads the device's geometry, with the lines it logs when that
// fails.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

// The line in "<operation>(<line>): " is a fixed number, not __LINE__:
// support tools match these messages as the appliance has always logged them.

namespace vela::mtd {

// Logs the refused call; the operation's -1.
inline int32_t ParameterError(const char *szOperation, int line)
{
    syslog(LOG_ERR, "%s(%d): parameter error", szOperation, line);
    return -1;
}

// The device opened for reading; an invalid descriptor once the failure is
// logged. The readers' message does not name the device.
inline UniqueFd OpenToRead(const char *szOperation, int line, const char *szDevice)
{
    UniqueFd fd(open(szDevice, O_RDONLY));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", szOperation, line, errno);
    }
    return fd;
}

// The device opened for a change; an invalid descriptor once the failure
// is logged.
inline UniqueFd OpenToChange(const char *szOperation, int line, const char *szDevice)
{
    UniqueFd fd(open(szDevice, O_RDWR));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", szOperation, line, szDevice, errno);
    }
    return fd;
}

// The device opened for a change that spans it, with its geometry in
// *pInfo; an invalid descriptor once the failure is logged.
inline UniqueFd OpenWithGeometry(const char *szOperation, int openLine, int infoLine, const char *szDevice,
                                 mtd_info_user *pInfo)
{
    UniqueFd fd = OpenToChange(szOperation, openLine, szDevice);
    if (fd.valid() && ioctl(fd.get(), VELA_MEMGETINFO, pInfo) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", szOperation, infoLine,
               szDevice, errno);
        fd.reset();
    }
    return fd;
}

// Erases length bytes from start; false once the failure is logged.
inline bool EraseRange(const UniqueFd &fd, const char *szDevice, uint32_t start, uint32_t length)
{
    erase_info_user erase{start, length};
    if (ioctl(fd.get(), VELA_MEMERASE, &erase) == -1) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return false;
    }
    return true;
}

}  // namespace vela::mtd
