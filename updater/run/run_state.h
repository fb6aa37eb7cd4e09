// Process-wide run state of the updater.
#pragma once

#include <cstdint>

#include "updater/flash/flash_plan.h"

extern char gszVolume[32];
extern char gszLanguage[8];
extern char gszProgramPath[1024];
extern int gfInstallerEnv;
extern int gfEmmcBoot;
extern int gfGroupUpdate;
extern char gszPatchDir[256];
extern uint32_t gEraseBlockSize;

// Partition tables of the flash phase, each ended by a row whose part is NULL.
extern PATCH_INFO grgPatchInfo[kPatchInfoRows];
extern int32_t gcPatchInfo;
extern PATCH_INFO grgEmmcPatchInfo[kPatchInfoRows];
extern int32_t gcEmmcPatchInfo;
extern MTD_DEVICE_MAP grgMtdDeviceMap[kMtdDeviceMapRows];
// The device that holds the flash directory.
extern char gszDevMtdPartition[32];

// Weights of the flash writer's progress: erasing counts 5 per byte of the
// partition, writing and verifying 1 per byte of the image.
extern uint64_t gProgressTotal;
extern uint64_t gProgressDone;
extern uint64_t gProgressErased;

// Flags of the command line that main keeps for the whole run.
struct UPDT_RUN_FLAGS {
    int fUsbBoot;
    int fSmallUpdate;      // -r
    int fExtract;          // -x
    int fFinalLetterS;     // -s
    int fSoftCheck;        // -p
    int fPreHooks;         // -k pre
    int fPostHooks;        // -k post
    int fCheckDiskSystem;  // -d
    int fCheckRecoverPatch;  // -a
    char szRecoverRoot[32];
};

inline constexpr const char kDefaultVolume[] = "/volume1";
inline constexpr const char kDefaultLanguage[] = "enu";
