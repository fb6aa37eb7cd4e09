#include "updater/run/run_end.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"
#include "core/vlibc_list.h"
#include "core/vlibc_proc.h"
#include "servicecfg/vela_servicecfg.h"
#include "updater/bootimg/boot_images.h"
#include "updater/common/backup_mark.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/common/shell.h"
#include "updater/common/version.h"
#include "updater/flash/flash_backup.h"
#include "updater/flash/flash_phase.h"
#include "updater/run/pending_backups.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kCongratulations[] = "Congratulations!! The update has been completed!!";
constexpr const char kFailureFormat[] = "Failed to accomplish the update! (errno = %d)";
constexpr const char kBuildNumberKey[] = "buildnumber";
constexpr size_t kCbBuildNumber = 16;
// Only this build leaves the reason behind on a failed update.
constexpr const char kResetBuild[] = "7135";
constexpr const char kStopReason[] = "kvr-upgrade";
constexpr int kCbServiceList = 1024;

void SuccessEnd(UPDT_RUN *pRun)
{
    pRun->phase = pRun->pFlags->fFinalLetterS ? UPDT_PHASE_FINISHED_S : UPDT_PHASE_FINISHED;
    (void)UPDTSetMilestone(pRun->phase, 0);
    UPDT_LOG("%s", kCongratulations);
    UPDTLog(kCongratulations);
}

void ClosingSteps(UPDT_RUN *pRun)
{
    if (UPDTMtdDriverBufferRelease() != UPDT_RESULT_OK) {
        pRun->result = UPDT_RESULT_DRIVER_BUFFER;
    }
    pRun->directory.reset();
    pRun->cRecords = 0;
    const int fdStart = pRun->startDir.release();
    const bool fReturned = fchdir(fdStart) == 0;
    const int error = errno;
    (void)close(fdStart);
    if (!fReturned) {
        UPDT_LOG("fail to return to the start directory, errno = %d, %s", error, strerror(error));
        pRun->result = UPDT_RESULT_RETURN_START_DIR;
    }
}

// A refusal that came after the boot partition was written says the
// update was not started only when its images are back: never in a group
// update, which has nothing to put back.
void TellLateRefusal(const UPDT_RUN &run)
{
    if (run.szLateRefusal == nullptr) {
        return;
    }
    if (gfGroupUpdate || run.fBootChanged) {
        UPDT_LOG("the boot partition keeps images of this run: the update is not told as not started");
        return;
    }
    UPDTTellWhyNotStarted(run.szLateRefusal, run.lateRefusalSubject);
}

UPDT_RESULT FailureReport(const UPDT_RUN &run)
{
    UPDTResetUpgradeStopReason();
    char szText[64];
    snprintf(szText, sizeof(szText), kFailureFormat, run.result);
    UPDT_LOG("%s", szText);
    UPDTLog(szText);
    (void)UPDTSetMilestone(run.phase, -run.result);
    return run.result;
}

void ResetReasonOfService(const char *szService, vela::UniqueList &custom)
{
    VLIBCListReset(custom.get());
    if (VELAServiceCfgConfigInfoGet(szService, SERVICE_CFG_KEY_CUSTOM, custom.address()) < 0) {
        UPDT_LOG("Failed to get info of %s " VLIBC_ERR_FMT, szService, VLIBC_ERR_ARGS);
        return;
    }
    const int index = VLIBCListFind(custom.get(), kStopReason);
    if (index < 0) {
        return;
    }
    if (VLIBCListRemove(custom.get(), index) == nullptr ||
        VELAServiceCfgConfigInfoSet(szService, SERVICE_CFG_KEY_CUSTOM, custom.get()) < 0) {
        UPDT_LOG("Failed to reset %s " VLIBC_ERR_FMT, szService, VLIBC_ERR_ARGS);
    }
}

}  // namespace

void UPDTResetUpgradeStopReason()
{
    char szBuild[kCbBuildNumber] = {};
    if (VLIBCFileGetKeyValue(kSysVersionFile, kBuildNumberKey, szBuild, sizeof(szBuild), 0) < 0) {
        UPDT_LOG("Failed to get build number " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    if (strcmp(szBuild, kResetBuild) != 0) {
        UPDT_LOG("No need to reset reason for v.%s ", szBuild);
        return;
    }
    UPDT_LOG("Start reset reason for v.%s ", szBuild);
    vela::UniqueList services(kCbServiceList);
    vela::UniqueList custom(kCbServiceList);
    if (!services || !custom) {
        UPDT_LOG("Failed to alloc list " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    if (VELAServiceEnum(services.address()) < 0) {
        UPDT_LOG("Failed to enum service " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    for (int i = 0; i < services.count(); ++i) {
        const char *szService = VLIBCListGet(services.get(), i);
        if (szService == nullptr || !VELAServiceIsPackage(szService)) {
            continue;
        }
        ResetReasonOfService(szService, custom);
    }
}

UPDT_RESULT UPDTEndRun(UPDT_RUN *pRun, UPDT_RUN_END way)
{
    // A mark that cannot go would have the next run put back the images of
    // before this one: the run is undone now instead. The boot partition's
    // backup ends with its mark; the images this run replaced stay in
    // "velab@ckup".
    if (way == UPDT_RUN_END::Success && !UPDTFinishPendingBackups(pRun)) {
        way = UPDTFail(pRun, UPDT_RESULT_BACKUP, UPDT_RUN_END::Rollback);
    }
    switch (way) {
    case UPDT_RUN_END::Success:
        SuccessEnd(pRun);
        UPDTRemoveBackupDir();
        break;
    case UPDT_RUN_END::Rollback:
        UPDTRollBackPendingBackups(pRun, true);
        break;
    case UPDT_RUN_END::Closing:
        // Steps of the flash phase that come after the boot partition was
        // written roll nothing else back, but must not leave its new images
        // beside the old boot loader and system.
        UPDTRollBackPendingBackups(pRun, false);
        break;
    case UPDT_RUN_END::Report:
        return FailureReport(*pRun);
    }
    TellLateRefusal(*pRun);
    ClosingSteps(pRun);
    if (pRun->result == UPDT_RESULT_OK) {
        (void)UPDTSetMilestone(pRun->phase, 0);
        return UPDT_RESULT_OK;
    }
    return FailureReport(*pRun);
}
