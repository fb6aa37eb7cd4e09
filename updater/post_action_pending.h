// TEMPORARY: stands in for updater/post_action.h until the post-action is
// merged; goes away with post_action_pending.cpp.
#pragma once

#include "updater/run_state.h"
#include "updater/version.h"

// The post-action of the update run: 0, or its result code (26, 61).
int UPDTPostAction(const PATCH_VERSION_INFO *pInfo, const UPDT_RUN_FLAGS *pFlags);
