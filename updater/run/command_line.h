// The updater's modes: single-purpose checks and the update run.
#pragma once

#include "updater/run/run_state.h"

// Reads the start facts, the command line and the environment into the run
// state. Returns 1 and *pExit when the program must end now (-h, bad option).
int UPDTStart(int argc, char **argv, UPDT_RUN_FLAGS *pFlags, int *pExit);

// Picks the mode of the parsed command line and runs it; the result is the
// exit status of the program.
int UPDTDispatch(int argc, char **argv, UPDT_RUN_FLAGS *pFlags);

// -d: version of the system installed on disk against the package in gszVolume.
int UPDTCheckDiskSystem();
// -a: verification of the recovery patch below szRoot.
int UPDTCheckRecoverPatch(const char *szRoot);
// -p: soft pre-check, 0 or 62.
int UPDTSoftCheck();
// -k: pre (fPre 1) or post (fPre 0) hooks.
int UPDTRunHooks(int fPre);
// The update run; returns 0 or a result code.
int UPDTRunUpdate(int argc, char **argv, UPDT_RUN_FLAGS *pFlags);
