/*
 * Reports whether the kernel flag file holds a nonzero integer, reading it once with fscanf. A
 * failure to open or to read is logged and reads as 0.
 */
#include <cstdio>
#include <syslog.h>

#include "manutil/vela_manutil.h"

namespace {
constexpr const char kSourceName[] = "manutil/manutil_is_usb_boot";
}

int VELAManutilIsUsbBoot()
{
    FILE *pFile = fopen(SZF_SYS_HAS_DYN_MODULE, "r");
    if (pFile == nullptr) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", kSourceName, __LINE__, SZF_SYS_HAS_DYN_MODULE);
        return 0;
    }
    int value = 0;
    int converted = fscanf(pFile, "%d", &value);
    fclose(pFile);
    if (converted == EOF) {
        syslog(LOG_ERR, "%s:%d fgets failed for SZF_SYS_HAS_DYN_MODULE", kSourceName, __LINE__);
        return 0;
    }
    // Text that is not a number gives converted 0 and so a result of 0, without a log line.
    return converted == 1 && value != 0 ? 1 : 0;
}
