// TEMPORARY: a post-action that places nothing, until the real one is
// merged; this file goes away then.
#include "updater/post_action_pending.h"

int UPDTPostAction(const PATCH_VERSION_INFO *, const UPDT_RUN_FLAGS *)
{
    return 0;
}
