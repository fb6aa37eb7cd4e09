/*
 * Runs the update's post phase: it checks its inputs, records the phase's start milestone, then
 * either finishes at once (group or small update) or backs up the recovery patch and places the
 * system archive before finishing. Only paths that reach FinishPhase set progress to 100 and log
 * the end; failures return early without it.
 */
#include "updater/post/post_action.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "conf/vela_conf.h"
#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "disk/vela_disk.h"
#include "system/vela_system.h"
#include "updater/common/exec_util.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/common/shell.h"
#include "updater/post/recovery_patch.h"
#include "updater/post/system_archive.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr int kProgressDone = 100;

// Ignores the progress call's result, so finishing always reports success.
UPDT_RESULT FinishPhase()
{
    (void)UPDTSetProgress(UPDT_PHASE_POST, kProgressDone);
    UPDT_LOG("==== Finish updater post-action ====");
    return UPDT_RESULT_OK;
}

}  // namespace

UPDT_RESULT UPDTPostAction(const PATCH_VERSION_INFO *pInfo, const UPDT_RUN_FLAGS *pFlags)
{
    // Null input reports UPDT_RESULT_ARCHIVE, the same code as a failed placement.
    if (pInfo == nullptr || pFlags == nullptr) {
        UPDT_LOG("bad parameters");
        return UPDT_RESULT_ARCHIVE;
    }
    (void)UPDTSetMilestone(UPDT_PHASE_POST, 0);
    if (gfGroupUpdate || pFlags->fSmallUpdate) {
        return FinishPhase();
    }
    // Kestrelbox models skip the backup. Elsewhere the backup always runs, but its failure stops
    // the phase only on dual-head models; other models go on to place the archive.
    if (!VELAConfIsKestrelbox() && UPDTBackupRecoveryPatch() != 0 && VELAConfSupportDualHead()) {
        UPDT_LOG("Failed to backup image");
        return UPDT_RESULT_RECOVERY_PATCH;
    }
    if (UPDTPlaceSystemArchive(pInfo, pFlags->fExtract) != 0) {
        return UPDT_RESULT_ARCHIVE;
    }
    return FinishPhase();
}
