// The flash phase of an update run (progress phase "P"): the boot images
// of a USB boot device, or of the eMMC boot partition and then the MTD
// flash, or of the MTD flash alone; and the flash driver's buffer around it.
#pragma once

#include "updater/run/run_state.h"

inline constexpr const char kBootMountPoint[] = "/tmp/bootmnt";
inline constexpr const char kEmmcBootDevice[] = "/dev/sda4";

// The flash phase, from its first log line to its last "P" record.
UPDT_RUN_END UPDTFlashPhase(UPDT_RUN *pRun);

// Mounts szDevice on szMountPoint unless it is mounted there already. 0,
// or -1 when the mount point cannot be made or the mount fails.
int UPDTMountDevice(const char *szDevice, const char *szMountPoint);

// Hands back the flash driver's buffer (system call 405 with 0). 0, or
// UPDT_RESULT_DRIVER_BUFFER when the kernel refuses with an error other
// than ENOSYS.
int UPDTMtdDriverBufferRelease();
