/*
 * Verifies the recovery patch at szRoot followed by "/.vela/patch" through VELABootVerifyPatch. A
 * path longer than 1023 characters counts as a failed verification, and the failure is logged with
 * the path.
 */
#include "updater/checks/recover_patch_check.h"

#include <cstdio>

#include "updater/bootimg/boot_images.h"
#include "updater/common/log.h"
#include "updater/common/result_codes.h"

namespace {
constexpr const char kSourceName[] = "updater";
constexpr const char kRecoverPatchDir[] = "/.vela/patch";
}  // namespace

UPDT_RESULT UPDTCheckRecoverPatch(const char *szRoot)
{
    char szPath[1024];
    int cch = snprintf(szPath, sizeof(szPath), "%s%s", szRoot, kRecoverPatchDir);
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szPath) || VELABootVerifyPatch(szPath) != 0) {
        UPDT_LOG("fail to verify recover patch at %s", szPath);
        return UPDT_EXIT_FAILURE;
    }
    return UPDT_RESULT_OK;
}
