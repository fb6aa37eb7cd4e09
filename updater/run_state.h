// Process-wide run state of the updater.
#pragma once

#include <cstdint>

extern char gszVolume[32];
extern char gszLanguage[8];
extern char gszProgramPath[1024];
extern int gfInstallerEnv;
extern int gfEmmcBoot;
extern int gfGroupUpdate;
extern char gszPatchDir[256];
extern uint32_t gEraseBlockSize;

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
