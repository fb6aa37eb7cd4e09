// The post-action of an update run (progress phase "C"): the recovery patch
// on the system partition, the system archive with its checksum line and
// the side archives on the volume. The package directory is the current
// directory and gszPatchDir; the volume is gszVolume.
#pragma once

#include "updater/common/run_state.h"
#include "updater/common/version.h"

// Runs the phase with its progress records. 0, UPDT_RESULT_ARCHIVE (the
// system archive was not placed; what was placed is removed again) or, on
// dual-head models, UPDT_RESULT_RECOVERY_PATCH (the recovery patch was not
// copied). A group update (gfGroupUpdate) and a small update place nothing.
UPDT_RESULT UPDTPostAction(const PATCH_VERSION_INFO *pInfo, const UPDT_RUN_FLAGS *pFlags);
