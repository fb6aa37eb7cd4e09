#include "updater/run/pending_backups.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "core/scoped.h"
#include "fs/vela_fs.h"
#include "updater/bootimg/boot_images.h"
#include "updater/common/backup_mark.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/shell.h"
#include "updater/flash/flash_backup.h"
#include "updater/flash/flash_phase.h"
#include "updater/post/recovery_patch.h"
#include "volume/vela_volume.h"

namespace {

constexpr const char kSourceName[] = "updater";

std::string FlashBackupPath()
{
    return std::string(gszPatchDir) + "/" + kBackupDirName;
}

std::string BootBackupPathOn(const std::string &volume)
{
    return volume + "/" + kBootBackupDir;
}

// The boot partition's backup of this run's chain.
std::string BootBackupPath()
{
    return BootBackupPathOn(UPDTBootBackupVolume());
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
    // On the volume UPDTBootBackupVolume() names.
    bool fBoot = false;
    // The volumes of the boot partition's backups whose chain ended with
    // the flash's mark: their run finished, and only their marks are left
    // to go.
    std::vector<std::string> staleBoot;
};

// Read-only volumes too: a backup there is found, and refused when it
// cannot be ended, rather than missed.
constexpr FS_PATH_ENUM_FILTER kDataVolumes = {"/volume", 0};

// An internal data volume itself ("/volume2"), whose top directory only
// root may write. A share on a USB, SATA or network disk shows its files
// under whatever owner its mount or server gives them, and anyone who may
// write there could leave a backup that reads as the updater's; a
// directory below a volume, or a snapshot ("/volume1.snap_2", which keeps
// the marks its volume held when it was taken, inodes and all), is never
// a way back either.
bool IsInternalVolume(const char *szMount)
{
    VOLUME_PATH_INFO info;
    return szMount != nullptr && VELAVolumePathParse(szMount, &info) == 1 && info.type == VOLUME_TYPE_INTERNAL &&
           strchr(szMount + 1, '/') == nullptr;
}

// Where a stopped run may have left the boot partition's backup, whatever
// -v named then: the run's own volume and every internal data volume
// mounted. False when the mount table cannot be read.
bool BootBackupVolumes(std::vector<std::string> *pVolumes)
{
    vela::UniqueList mounts;
    if (!mounts || VELAFSPathEnum(&kDataVolumes, mounts.address()) != 0) {
        UPDT_LOG("cannot list the mounted volumes to look for %s of an interrupted update", kBootBackupDir);
        return false;
    }
    pVolumes->assign(1, gszVolume);
    for (int i = 0; i < mounts.count(); ++i) {
        const char *szMount = VLIBCListGet(mounts.get(), i);
        if (IsInternalVolume(szMount)) {
            pVolumes->push_back(szMount);
        }
    }
    return true;
}

// The same directory reached through two mounts (a volume named by -v and
// by the mount table, a bind mount) is one backup.
bool SeenBefore(const std::string &backup, std::set<std::pair<dev_t, ino_t>> *pSeen)
{
    struct stat st;
    return lstat(backup.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !pSeen->insert({st.st_dev, st.st_ino}).second;
}

std::string JoinBackupPaths(const std::vector<std::string> &volumes)
{
    std::string paths;
    for (const std::string &volume : volumes) {
        paths += (paths.empty() ? "" : ", ") + BootBackupPathOn(volume);
    }
    return paths;
}

// A boot partition's backup that a stopped run left on any volume is the
// way back of this run, which takes it over where it lies: a backup made
// anew on the run's own volume would save what that run left half-written.
UPDT_RUN_END FindPendingBootBackup(UPDT_RUN *pRun, PENDING *pPending)
{
    std::vector<std::string> volumes;
    if (!BootBackupVolumes(&volumes)) {
        return UPDTFail(pRun, UPDT_RESULT_BACKUP);
    }
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> pending;
    std::string token;
    for (const std::string &volume : volumes) {
        if (SeenBefore(BootBackupPathOn(volume), &seen)) {
            continue;
        }
        UPDT_BACKUP_MARK mark;
        switch (UPDTCheckBootBackupOn(volume.c_str(), &mark)) {
        case UPDT_MARK_STATE::Invalid:
            return Refuse(pRun, kBackupNotTheUpdatersText, BootBackupPathOn(volume));
        case UPDT_MARK_STATE::Absent:
            break;
        case UPDT_MARK_STATE::Valid:
            if (mark.commit == UPDT_MARK_COMMIT::Flash && !(pPending->fFlash && mark.token == UPDTChainToken())) {
                pPending->staleBoot.push_back(volume);
            } else {
                pending.push_back(volume);
                token = mark.token;
            }
            break;
        }
    }
    // Each holds what stood before a run that did not finish; which of
    // those runs came first, and so which holds the images to go back,
    // no mark tells.
    if (pending.size() > 1) {
        return Refuse(pRun, kBootBackupsAmbiguousText, JoinBackupPaths(pending));
    }
    if (pending.empty()) {
        return UPDT_RUN_END::Success;
    }
    if (pending.front() != gszVolume) {
        UPDT_LOG("%s of an interrupted update lies on %s: this run keeps it there", kBootBackupDir,
                 pending.front().c_str());
    }
    UPDTUseBootBackupOn(pending.front().c_str());
    if (!pPending->fFlash) {
        UPDTSetChainToken(token);
    }
    pPending->fBoot = true;
    return UPDT_RUN_END::Success;
}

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
    return BootModel(*pRun) ? FindPendingBootBackup(pRun, pPending) : UPDT_RUN_END::Success;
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

// fBoot: the boot partition's backup of this run's chain; the marks of
// finished chains are always ended.
bool CanEndBackups(bool fFlash, bool fBoot, const PENDING &pending, std::string *pFailed)
{
    if ((fFlash && !CanEndBackupIn(gszPatchDir, FlashBackupPath(), pFailed)) ||
        (fBoot && !CanEndBackupIn(UPDTBootBackupVolume(), BootBackupPath(), pFailed))) {
        return false;
    }
    for (const std::string &volume : pending.staleBoot) {
        if (!CanEndBackupIn(volume.c_str(), BootBackupPathOn(volume), pFailed)) {
            return false;
        }
    }
    return true;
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
    for (const std::string &volume : pending.staleBoot) {
        UPDT_LOG("%s belongs to an update that has finished, unmarking it", BootBackupPathOn(volume).c_str());
        if (!UPDTUnmarkBootBackupOn(volume.c_str())) {
            return Refuse(pRun, kBackupCannotWriteText, BootBackupPathOn(volume));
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
    const bool fBoot = BootModel(*pRun) && (!gfGroupUpdate || pending.fBoot);
    std::string failed;
    if (!CanEndBackups(fFlash, fBoot, pending, &failed)) {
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
    if (!pending.fFlash && !pending.fBoot && pending.staleBoot.empty()) {
        return UPDT_RUN_END::Success;
    }
    std::string failed;
    if (!CanEndBackups(pending.fFlash, pending.fBoot, pending, &failed)) {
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
