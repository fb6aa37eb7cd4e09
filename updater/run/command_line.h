// The start of the updater: its command line, and the choice between the
// single-purpose modes and the update run.
#pragma once

#include "updater/common/run_state.h"

// Reads the start facts, the command line and the environment into the run
// state, and takes the run lock for every mode that may change something
// before it writes the update log. True, with the exit status in *pExit,
// when the program must end now (-h, bad option, another updater running).
bool UPDTStart(int argc, char **argv, UPDT_RUN_FLAGS *pFlags, int *pExit);

// Picks the mode of the parsed command line and runs it; the result is the
// exit status of the program.
int UPDTDispatch(int argc, char **argv, UPDT_RUN_FLAGS *pFlags);
