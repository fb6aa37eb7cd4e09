/*
 * Unlocks the whole device by calling VELAMTDILock with lock 0.
 */
#include "mtd/vela_mtd.h"

int32_t VELAMTDUnlock(const char *szDevice)
{
    return VELAMTDILock(szDevice, 0);
}
