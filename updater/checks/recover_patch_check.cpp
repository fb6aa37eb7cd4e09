#include <cstdio>

#include "updater/bootimg/boot_images.h"
#include "updater/common/log.h"
#include "updater/run/command_line.h"

namespace {
constexpr const char kSourceName[] = "updater";
constexpr const char kRecoverPatchDir[] = "/.vela/patch";
constexpr int kExitNotVerified = -1;
}  // namespace

int UPDTCheckRecoverPatch(const char *szRoot)
{
    char szPath[1024];
    int cch = snprintf(szPath, sizeof(szPath), "%s%s", szRoot, kRecoverPatchDir);
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szPath) || VELABootVerifyPatch(szPath) != 0) {
        UPDT_LOG("fail to verify recover patch at %s", szPath);
        return kExitNotVerified;
    }
    return 0;
}
