// The flash phase of an update run (progress phase "P"): the boot images
// of a USB boot device, or of the eMMC boot partition and then the MTD
// flash, or of the MTD flash alone; and the flash driver's buffer around it.
#pragma once

#include "updater/common/run_state.h"

inline constexpr const char kBootMountPoint[] = "/tmp/bootmnt";
inline constexpr const char kEmmcBootDevice[] = "/dev/sda4";

// The flash phase in two steps, between which the run takes over what a
// run that did not finish left: its set-up (the partition tables, "A" 10,
// the flash driver's buffer, "P" 0), then the boot-loader script and the
// branch of the model, to its last "P" record.
UPDT_RUN_END UPDTFlashPhaseStart(UPDT_RUN *pRun);
UPDT_RUN_END UPDTFlashPhaseBranches(UPDT_RUN *pRun);

// Copies the static partition rows of the model into grgPatchInfo (and
// grgEmmcPatchInfo), with the MTD device map.
void UPDTLoadFlashTables(const UPDT_RUN_FLAGS &flags);

// Reserves the flash driver's buffer (system call 405 with 1). 0, or
// UPDT_RESULT_DRIVER_BUFFER when the kernel refuses with an error other
// than ENOSYS.
int UPDTMtdDriverBufferAlloc();

// The USB boot device's boot partition, locked and mounted on
// "/tmp/bootmnt" while held.
class UPDTBootDeviceHold {
public:
    UPDTBootDeviceHold() = default;
    ~UPDTBootDeviceHold() { Release(); }
    UPDTBootDeviceHold(const UPDTBootDeviceHold &) = delete;
    UPDTBootDeviceHold &operator=(const UPDTBootDeviceHold &) = delete;

    bool Take();
    void Release();

private:
    bool fHeld_ = false;
};

// Mounts szDevice on szMountPoint unless it is mounted there already. 0,
// or -1 when the mount point cannot be made or the mount fails.
int UPDTMountDevice(const char *szDevice, const char *szMountPoint);
// Unmounts the eMMC boot partition from "/tmp/bootmnt"; one that a process
// stands in is synced and detached.
void UPDTUmountEmmcBootPartition();

// Hands back the flash driver's buffer (system call 405 with 0). 0, or
// UPDT_RESULT_DRIVER_BUFFER when the kernel refuses with an error other
// than ENOSYS.
int UPDTMtdDriverBufferRelease();
