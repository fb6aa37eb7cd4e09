// One update run, from the start directory to the end of the run: the
// preparation and analysis (phase "A", here), the flash phase (phase "P",
// flash/flash_phase.cpp), the post-action (phase "C", post/post_action.cpp)
// and the end of every run (run_end.cpp).
#pragma once

#include "updater/common/run_state.h"

// The update run: UPDT_RESULT_OK or the result code it failed with.
UPDT_RESULT UPDTRunUpdate(int argc, char **argv, UPDT_RUN_FLAGS *pFlags);

// The analysis of a small update: 0, or UPDT_RESULT_UNIQUE when the
// "unique" identifiers of system and package differ or cannot be compared.
int UPDTCheckUnique();
