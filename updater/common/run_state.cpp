/*
 * Defines the run's shared globals; the volume and language start at their defaults, which the
 * command line may replace.
 */
#include "updater/common/run_state.h"

char gszVolume[32] = "/volume1";
char gszLanguage[8] = "enu";
char gszProgramPath[1024];
int gfInstallerEnv;
int gfEmmcBoot;
int gfGroupUpdate;
char gszPatchDir[256];
PATCH_INFO grgPatchInfo[kPatchInfoRows];
int32_t gcPatchInfo;
PATCH_INFO grgEmmcPatchInfo[kPatchInfoRows];
int32_t gcEmmcPatchInfo;
