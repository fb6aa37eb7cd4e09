#include "updater/run/pending_backups.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "updater/bootimg/boot_images.h"
#include "updater/common/backup_mark.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/shell.h"
#include "updater/flash/flash_backup.h"
#include "updater/flash/flash_phase.h"
#include "updater/post/recovery_patch.h"

namespace {

constexpr const char kSourceName[] = "updater";

std::string FlashBackupPath()
{
    return std::string(gszPatchDir) + "/" + kBackupDirName;
}

std::string BootBackupPath()
{
    return std::string(gszVolume) + "/" + kBootBackupDir;
}

UPDT_RUN_END Refuse(UPDT_RUN *pRun, const char *szFormat, const std::string &path)
{
    UPDTTellWhyNotStarted(szFormat, path);
    return UPDTFail(pRun, UPDT_RESULT_BACKUP);
}

bool FlashModel(const UPDT_RUN &run)
{
    return !run.pFlags->fUsbBoot;
}

bool BootModel(const UPDT_RUN &run)
{
    return run.pFlags->fUsbBoot || gfEmmcBoot;
}

// The backups a stopped run left that are still the way back.
struct PENDING {
    bool fFlash = false;
    bool fBoot = false;
    // A boot partition's backup whose chain ended with the flash's mark:
    // its run finished, and only its mark is left to go.
    bool fStaleBoot = false;
};

UPDT_RUN_END FindPending(UPDT_RUN *pRun, PENDING *pPending)
{
    if (FlashModel(*pRun)) {
        std::string token;
        switch (UPDTCheckBackup(&token)) {
        case UPDT_BACKUP_STATE::Foreign:
            return Refuse(pRun, kBackupNotTheUpdatersText, FlashBackupPath());
        case UPDT_BACKUP_STATE::Complete:
            UPDTSetChainToken(token);
            pPending->fFlash = true;
            break;
        case UPDT_BACKUP_STATE::Incomplete:
            break;
        }
    }
    if (!BootModel(*pRun)) {
        return UPDT_RUN_END::Success;
    }
    UPDT_BACKUP_MARK mark;
    switch (UPDTCheckBootBackup(&mark)) {
    case UPDT_MARK_STATE::Invalid:
        return Refuse(pRun, kBackupNotTheUpdatersText, BootBackupPath());
    case UPDT_MARK_STATE::Absent:
        break;
    case UPDT_MARK_STATE::Valid:
        if (mark.commit == UPDT_MARK_COMMIT::Flash && !(pPending->fFlash && mark.token == UPDTChainToken())) {
            pPending->fStaleBoot = true;
            break;
        }
        if (!pPending->fFlash) {
            UPDTSetChainToken(mark.token);
        }
        pPending->fBoot = true;
        break;
    }
    return UPDT_RUN_END::Success;
}

// szDir, and the backup in it when there is one, must take a file, its
// sync and its removal: a run that could not remove its mark at the end
// would leave the next run to put back the images of before it.
bool CanEndBackupIn(const char *szDir, const std::string &backup, std::string *pFailed)
{
    struct stat st;
    if (!UPDTCanEndBackupIn(szDir)) {
        *pFailed = szDir;
        return false;
    }
    if (lstat(backup.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !UPDTCanEndBackupIn(backup.c_str())) {
        *pFailed = backup;
        return false;
    }
    return true;
}

bool CanEndBackups(bool fFlash, bool fBoot, std::string *pFailed)
{
    return (!fFlash || CanEndBackupIn(gszPatchDir, FlashBackupPath(), pFailed)) &&
           (!fBoot || CanEndBackupIn(gszVolume, BootBackupPath(), pFailed));
}

// The boot partition, mounted as its model mounts it, as "velab@ckup"
// holds it.
bool PutBootBack(const UPDT_RUN &run)
{
    if (run.pFlags->fUsbBoot) {
        UPDTBootDeviceHold boot;
        return boot.Take() && UPDTRestoreBootImages(grgPatchInfo, gcPatchInfo) == 0;
    }
    // Restoring into the bare mount point would change nothing that boots.
    if (UPDTMountDevice(kEmmcBootDevice, kBootMountPoint) != 0) {
        UPDT_LOG("the boot partition is not restored, %s is kept", BootBackupPath().c_str());
        UPDTUmountEmmcBootPartition();
        return false;
    }
    const bool fRestored = UPDTRestoreBootImages(grgEmmcPatchInfo, gcEmmcPatchInfo) == 0;
    UPDTUmountEmmcBootPartition();
    return fRestored;
}

// The directory saved with the copies becomes the run's.
bool LoadSavedDirectory(UPDT_RUN *pRun)
{
    pRun->cRecords = UPDTReadSavedDirectory(&pRun->directory);
    return pRun->cRecords > 0;
}

// The whole flash as "b@ckup" holds it.
bool PutFlashBack(UPDT_RUN *pRun)
{
    return LoadSavedDirectory(pRun) && UPDTRestoreFlashFromBackup(pRun->directory.get(), pRun->cRecords, 0);
}

// Ends the backups of the chain, the one that ends it last: the boot
// partition's copies stay on the volume unmarked, the flash's go.
void EndChain()
{
    if (UPDTChainHolds(UPDT_MARK_COMMIT::Boot)) {
        (void)UPDTUnmarkBootBackup();
    }
    if (UPDTChainHolds(UPDT_MARK_COMMIT::Flash)) {
        UPDTRemoveBackupDir();
    }
}

// Puts the boot partition (and, fWholeFlash, the flash) back from what a
// stopped run left. Otherwise the flash is put back where this run leaves
// it alone just before its writer, and wholly should the run fail: a write
// that fails now would be one more change to undo.
UPDT_RUN_END PutBack(UPDT_RUN *pRun, const PENDING &pending, bool fWholeFlash)
{
    // Left marked, the backup of a finished run would be taken over as this
    // run's, and a failure would put back images older than the ones it
    // replaces.
    if (pending.fStaleBoot) {
        UPDT_LOG("%s belongs to an update that has finished, unmarking it", BootBackupPath().c_str());
        if (!UPDTUnmarkBootBackup()) {
            return Refuse(pRun, kBackupCannotWriteText, BootBackupPath());
        }
    }
    if (pending.fBoot) {
        UPDT_LOG("put the boot partition back from %s of an interrupted update", BootBackupPath().c_str());
        if (!PutBootBack(*pRun)) {
            return Refuse(pRun, kBackupNotPutBackText, BootBackupPath());
        }
        UPDTSetChainHolds(UPDT_MARK_COMMIT::Boot, true);
    }
    if (pending.fFlash) {
        UPDT_LOG("take over %s of an interrupted update", FlashBackupPath().c_str());
        if (!(fWholeFlash ? PutFlashBack(pRun) : LoadSavedDirectory(pRun))) {
            return Refuse(pRun, kBackupNotPutBackText, FlashBackupPath());
        }
        UPDTSetChainHolds(UPDT_MARK_COMMIT::Flash, true);
        pRun->fFlashTakenOver = 1;
    }
    pRun->fTookOver = pending.fBoot || pending.fFlash;
    return UPDT_RUN_END::Success;
}

}  // namespace

UPDT_RUN_END UPDTTakeOverPendingBackups(UPDT_RUN *pRun)
{
    PENDING pending;
    if (const UPDT_RUN_END way = FindPending(pRun, &pending); way != UPDT_RUN_END::Success) {
        return way;
    }
    // A group update makes no backups: it needs to end only those it found.
    const bool fFlash = FlashModel(*pRun) && (!gfGroupUpdate || pending.fFlash);
    const bool fBoot = BootModel(*pRun) && (!gfGroupUpdate || pending.fBoot || pending.fStaleBoot);
    std::string failed;
    if (!CanEndBackups(fFlash, fBoot, &failed)) {
        return Refuse(pRun, kBackupCannotWriteText, failed);
    }
    return PutBack(pRun, pending, false);
}

UPDT_RUN_END UPDTEndPendingBackupsFirst(UPDT_RUN *pRun)
{
    PENDING pending;
    if (const UPDT_RUN_END way = FindPending(pRun, &pending); way != UPDT_RUN_END::Success) {
        return way;
    }
    if (!pending.fFlash && !pending.fBoot && !pending.fStaleBoot) {
        return UPDT_RUN_END::Success;
    }
    std::string failed;
    if (!CanEndBackups(pending.fFlash, pending.fBoot || pending.fStaleBoot, &failed)) {
        return Refuse(pRun, kBackupCannotWriteText, failed);
    }
    UPDT_LOG("this package writes no flash: first the update that was interrupted is undone");
    UPDTLoadFlashTables(*pRun->pFlags);
    if (pending.fFlash) {
        if (const auto result = static_cast<UPDT_RESULT>(UPDTMtdDriverBufferAlloc()); result != UPDT_RESULT_OK) {
            return UPDTFail(pRun, result);
        }
    }
    if (const UPDT_RUN_END way = PutBack(pRun, pending, true); way != UPDT_RUN_END::Success) {
        return way;
    }
    if (!UPDTEndRecoveryPatchAside(true)) {
        return Refuse(pRun, kBackupNotPutBackText, pending.fFlash ? FlashBackupPath() : BootBackupPath());
    }
    // A verified rollback ends the chain: this run starts none.
    EndChain();
    pRun->fTookOver = 0;
    pRun->fFlashTakenOver = 0;
    return UPDT_RUN_END::Success;
}

bool UPDTFinishPendingBackups(UPDT_RUN *pRun)
{
    // The flash's mark ends the chain on MTD models, the boot partition's on
    // a USB boot device: what ends with them goes after them.
    if ((UPDTChainHolds(UPDT_MARK_COMMIT::Flash) && !UPDTUnmarkBackup()) ||
        (UPDTChainHolds(UPDT_MARK_COMMIT::Boot) && !UPDTUnmarkBootBackup())) {
        UPDT_LOG("a backup mark cannot be removed: the next run would put back the images of before this one");
        return false;
    }
    if (pRun->fTookOver || pRun->fPatchAside) {
        (void)UPDTEndRecoveryPatchAside(false);
    }
    return true;
}

void UPDTRollBackPendingBackups(UPDT_RUN *pRun, bool fFullRollback)
{
    if (gfGroupUpdate) {
        return;
    }
    bool fRestored = true;
    if (pRun->fBootChanged) {
        fRestored = PutBootBack(*pRun);
        pRun->fBootChanged = !fRestored;
    }
    if (pRun->fFlashTakenOver) {
        // Copies taken over may differ anywhere from what a stopped run and
        // this one left.
        fRestored = UPDTRestoreFlashFromBackup(pRun->directory.get(), pRun->cRecords, 0) && fRestored;
    } else if (fFullRollback && !pRun->fFlashSkipped && UPDTRollBack(pRun->directory.get(), pRun->cRecords) < 0) {
        UPDT_LOG("UPDTRollBack() fail");
        // Without a flash directory no partition was written from a copy.
        fRestored = fRestored && (!pRun->directory || pRun->cRecords <= 0);
    }
    if (pRun->fTookOver || pRun->fPatchAside) {
        fRestored = UPDTEndRecoveryPatchAside(true) && fRestored;
    }
    if (fFullRollback && !pRun->fFlashSkipped) {
        UPDTRemoveUpgradeFiles();
    }
    if (!fRestored) {
        UPDT_LOG("keep the backups of this update: not everything was put back from them");
        return;
    }
    EndChain();
}
