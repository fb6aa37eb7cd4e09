// -d: may the package in gszVolume be installed over the system on disk?
// Only the installer environment, which does not run that system, may ask.
#include "updater/checks/disk_check.h"

#include "disk/vela_disk.h"
#include "updater/checks/analysis.h"
#include "updater/common/log.h"
#include "updater/common/run_state.h"
#include "updater/common/shell.h"
#include "updater/common/version.h"

namespace {

constexpr const char kSourceName[] = "updater";

UPDT_RESULT CheckMountedSystem()
{
    SYS_VERSION_INFO sys = {};
    int result = 0;
    if (UPDTGetSysVersion(kTmpRoot, &sys, &result) < 0) {
        return UPDT_RESULT_OK;  // no installed system to protect
    }
    PATCH_VERSION_INFO patch = {};
    if (UPDTGetPatchVersion(gszVolume, &patch, &result) < 0 ||
        UPDTCheckVersion(&sys, &patch, gfInstallerEnv, 1, &result) < 0) {
        return static_cast<UPDT_RESULT>(result);
    }
    return UPDT_RESULT_OK;
}

}  // namespace

UPDT_RESULT UPDTCheckDiskSystem()
{
    if (!gfInstallerEnv) {
        UPDT_LOG("Bad parameters: is network install: %d", gfInstallerEnv);
        return UPDT_EXIT_FAILURE;
    }
    char szDevice[32] = {};
    (void)VELADiskSysDevicePathGet(szDevice, sizeof(szDevice));
    UPDT_RESULT result;
    if (UPDTMountRoot(szDevice) != 0) {
        UPDT_LOG("fail to mount root partition at %s", kTmpRoot);
        result = UPDT_RESULT_MOUNT_ROOT;
    } else {
        result = CheckMountedSystem();
    }
    (void)UPDTUmount(kTmpRoot);
    return result;
}
