#include <cstdio>
#include <syslog.h>

#include "conf/vela_conf.h"
#include "disk/vela_disk.h"

namespace {
constexpr const char kSourceName[] = "disk/disk_sys_device_path_get";
constexpr const char kRaidDevice[] = "/dev/md0";
// The line that support staff know the message by.
constexpr int kBadBufferLine = 18;
}

int VELADiskSysDevicePathGet(char *szDevPath, int32_t cbDevPath)
{
    // Asked before the arguments, so even a refused call loads the answer.
    int fRaid = VELAConfSupportRaid();
    if (szDevPath == nullptr || cbDevPath == 0) {
        syslog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero",
               kSourceName, kBadBufferLine);
        return -1;
    }
    // A negative size would reach snprintf as a huge one.
    if (cbDevPath < 0) {
        return -1;
    }
    size_t cb = static_cast<size_t>(cbDevPath);
    if (fRaid) {
        snprintf(szDevPath, cb, "%s", kRaidDevice);
    } else {
        snprintf(szDevPath, cb, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
