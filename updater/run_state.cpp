/*
 * Defines the process-wide run state declared in run_state.h; globals without an initializer start
 * zeroed.
 */
#include "updater/run_state.h"

char gszVolume[32] = "/volume1";
char gszLanguage[8] = "enu";
char gszProgramPath[1024];
int gfInstallerEnv;
int gfEmmcBoot;
int gfGroupUpdate;
char gszPatchDir[256];
uint32_t gEraseBlockSize;
