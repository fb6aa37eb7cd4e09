// The recovery patch on the system partition: the package's patch files
// and their lines of the package's "checksum.vela", copied to
// "/tmpRoot/.vela/patch" for a later system migration. The partition is
// the running system's root, held mounted while the run mounts it again,
// so the run's unmount writes nothing out: every step is synced itself.
// The one in place before the run is set aside until the run has
// finished, and put back by a rollback.
#include "updater/post/recovery_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "conf/vela_conf.h"
#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "disk/vela_disk.h"
#include "system/vela_system.h"
#include "updater/common/backup_mark.h"
#include "updater/common/durable.h"
#include "updater/common/exec_util.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/shell.h"
#include "updater/common/work_file.h"
#include "updater/post/checksum_lines.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kCp[] = "/bin/cp";
constexpr const char kMkdir[] = "/bin/mkdir";
constexpr const char kRm[] = "/bin/rm";

constexpr size_t kCbPatchNames = 2048;
constexpr size_t kCbPatchDest = 1024;
constexpr size_t kCbCollection = 1024;
constexpr size_t kPatchSlots = kCbPatchNames / CB_PATCH_FILE_NAME;
constexpr mode_t kCollectionMode = 0644;

// grep's exit statuses, which the message of a missing checksum line has
// always carried: no line, or the list could not be read.
constexpr int kNoLineStatus = 1;
constexpr int kListErrorStatus = 2;

struct PATCH_NAMES {
    char rgsz[kPatchSlots][CB_PATCH_FILE_NAME];
    int32_t c;
};

using PatchDest = char[kCbPatchDest];
using CollectionPath = char[kCbCollection];

bool GetPatchNames(PATCH_NAMES &names)
{
    if (VELASystemPatchFileGet(".", names.rgsz, sizeof(names.rgsz), &names.c) < 0) {
        UPDT_LOG("fail to get system patch file names");
        return false;
    }
    return true;
}

bool MountSystemPartition()
{
    char szDevice[32] = "";
    if (VELADiskSysDevicePathGet(szDevice, sizeof(szDevice)) != 0 || UPDTMountRoot(szDevice) != 0) {
        UPDT_LOG("fail to mount root partition at %s", kTmpRoot);
        return false;
    }
    return true;
}

// The room the new patch takes on the system partition: each file rounded
// up to the partition's blocks, and a block each for its list and its
// directory. Without a verdict when a name cannot be examined.
struct PATCH_ROOM {
    int64_t cbNeed = 0;
    bool fKnown = false;
};

int64_t RoundUp(int64_t cb, int64_t cbBlock)
{
    return cbBlock > 0 ? (cb + cbBlock - 1) / cbBlock * cbBlock : cb;
}

bool FreeBytes(int64_t *pcbFree)
{
    struct statfs fs;
    if (statfs(kTmpRoot, &fs) != 0) {
        return false;
    }
    *pcbFree = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
    return true;
}

// Logs whether the patch files fit beside what stands on the partition;
// an unmeasurable partition fails.
bool CheckPatchRoom(const PATCH_NAMES &names, PATCH_ROOM *pRoom)
{
    struct statfs fs;
    if (statfs(kTmpRoot, &fs) != 0) {
        UPDT_LOG("failed to statfs %s", kTmpRoot);
        UPDT_LOG("not enough space for backup vela image.");
        return false;
    }
    const int64_t cbBlock = static_cast<int64_t>(fs.f_bsize);
    int64_t cbNeed = 2 * cbBlock;
    for (int32_t i = 0; i < names.c; ++i) {
        struct stat st;
        if (stat(names.rgsz[i], &st) != 0) {
            UPDT_LOG("can't stat file %s", names.rgsz[i]);
            return true;
        }
        cbNeed += RoundUp(static_cast<int64_t>(st.st_size), cbBlock);
    }
    *pRoom = {cbNeed, true};
    if (static_cast<int64_t>(fs.f_bavail) * cbBlock < cbNeed) {
        UPDT_LOG("not enough space.");
    }
    return true;
}

bool PrepareDestination(const char *szDest)
{
    int status = VLIBCProcExecSimple(kRm, "-rf", "--", szDest, nullptr);
    if (status != 0) {
        UPDT_LOG("fail to clear vela boot folder (%s). WEXITSTATUS()=%d", szDest, status);
    }
    status = UPDTRunProgram(kMkdir, "-p", "--", szDest);
    if (status != 0) {
        UPDT_LOG("fail to create vela boot folder (%s). WEXITSTATUS()=%d", szDest, status);
        UPDT_LOG("fail to make vela boot folder (%s).", szDest);
        return false;
    }
    return true;
}

// The lines of every patch file, collected before anything on the system
// partition changes: a package that cannot vouch for its patch files
// leaves the recovery patch in place alone. Without patch files there is
// nothing to collect, so there is nothing to copy as the list: a recovery
// patch without files is no recovery patch.
bool CollectPatchLines(const PATCH_NAMES &names, int fdCollection)
{
    if (names.c == 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return false;
    }
    for (int32_t i = 0; i < names.c; ++i) {
        const int cLines = UPDTAppendChecksumLines(".", names.rgsz[i], fdCollection);
        if (cLines <= 0) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", names.rgsz[i],
                     cLines == 0 ? kNoLineStatus : kListErrorStatus);
            return false;
        }
    }
    return true;
}

// The patch files and then their collected lines, counted done only once
// the device has every one of them and the names of both directories: a
// power cut before that would leave files of no bytes under their names.
bool CopyPatchFiles(const PATCH_NAMES &names, const char *szDest, const char *szCollection)
{
    for (int32_t i = 0; i < names.c; ++i) {
        // cp would follow a link out of the package and wait on a FIFO.
        if (UPDTCheckPackageFile(names.rgsz[i]) != UPDT_PACKAGE_FILE::Regular) {
            return false;
        }
        if (UPDTRunProgram(kCp, "-f", "--", names.rgsz[i], szDest) != 0) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", names.rgsz[i], szDest);
            return false;
        }
    }
    UPDTPath szList;
    if (!UPDTFormatPath(szList, "%s/%s", szDest, SZ_CHECKSUM_FILE) ||
        UPDTRunProgram(kCp, "-af", "--", szCollection, szList) != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return false;
    }
    return UPDTSyncPath(szDest);
}

// --- the recovery patch set aside ---

// The recovery patch in place before the run goes aside under this name,
// beside it, until the run has finished; the mark beside both names the
// chain of runs it belongs to (updater/common/backup_mark.h).
constexpr const char kAsideSuffix[] = ".old";
constexpr const char kAsideMark[] = "patch.aside";

// This run holds a recovery patch set aside (made or kept by it).
bool gfAsideHeld = false;
// This run's copy failed: what was set aside goes back, also at the end of
// a run that goes on without the copy.
bool gfCopyFailed = false;

struct ASIDE_PATHS {
    UPDTPath szVelaDir;  // the directory of the recovery patch
    UPDTPath szDest;     // the recovery patch
    UPDTPath szAside;    // the one set aside
    std::string asideName;
};

bool AsidePaths(const char *szDest, ASIDE_PATHS *pPaths)
{
    const char *szSlash = strrchr(szDest, '/');
    if (szSlash == nullptr || !UPDTFormatPath(pPaths->szDest, "%s", szDest) ||
        !UPDTFormatPath(pPaths->szVelaDir, "%.*s", int(szSlash - szDest), szDest) ||
        !UPDTFormatPath(pPaths->szAside, "%s%s", szDest, kAsideSuffix)) {
        return false;
    }
    pPaths->asideName = std::string(szSlash + 1) + kAsideSuffix;
    return true;
}

bool RemoveTree(const char *szPath)
{
    struct stat st;
    if (lstat(szPath, &st) != 0 && errno == ENOENT) {
        return true;
    }
    if (VLIBCProcExecSimple(kRm, "-rf", "--", szPath, nullptr) != 0) {
        UPDT_LOG("fail to remove %s [%m]", szPath);
        return false;
    }
    return true;
}

// Removes what stands at szPath for good: its name is gone from its
// directory on the device, not only from the cache.
bool RemoveTreeDurably(const char *szPath, const char *szDir)
{
    return RemoveTree(szPath) && UPDTSyncDir(szDir);
}

bool IsDirectory(const char *szPath, struct stat *pSt)
{
    return lstat(szPath, pSt) == 0 && S_ISDIR(pSt->st_mode);
}

// The bytes the files and directories of the tree at szPath take.
int64_t TreeSize(const char *szPath)
{
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        return 0;
    }
    int64_t cb = static_cast<int64_t>(st.st_blocks) * 512;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(szPath, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (lstat(it->path().c_str(), &st) == 0) {
            cb += static_cast<int64_t>(st.st_blocks) * 512;
        }
    }
    return cb;
}

// An aside without its mark: cut off while it was set aside (the recovery
// patch is gone from its place: it goes back) or while it was dropped
// (the recovery patch is in its place: the rest goes).
bool SettleUnmarkedAside(const ASIDE_PATHS &paths)
{
    struct stat st;
    if (!IsDirectory(paths.szAside, &st)) {
        return RemoveTreeDurably(paths.szAside, paths.szVelaDir);
    }
    if (lstat(paths.szDest, &st) != 0 && errno == ENOENT) {
        return rename(paths.szAside, paths.szDest) == 0 && UPDTSyncDir(paths.szVelaDir);
    }
    return RemoveTreeDurably(paths.szAside, paths.szVelaDir);
}

// The mark goes first, so that a drop cut off halfway is settled as above.
bool DropAside(const ASIDE_PATHS &paths)
{
    return UPDTRemoveBackupMark(paths.szVelaDir, kAsideMark) && RemoveTreeDurably(paths.szAside, paths.szVelaDir);
}

// The recovery patch in place goes aside as the way back, unless a run of
// the chain that did not finish set one aside already: that one is what
// stood before the chain, and the one in place is half made. *pMark is
// the aside's mark as it stands afterwards.
bool SetAside(const ASIDE_PATHS &paths, UPDT_BACKUP_MARK *pMark)
{
    // What is kept must be on the device, and so must the directory that
    // names it on the partition.
    if (UPDTRunProgram(kMkdir, "-p", "--", paths.szVelaDir) != 0 || !UPDTSyncPath(paths.szVelaDir)) {
        return false;
    }
    UPDT_BACKUP_MARK &mark = *pMark;
    const UPDT_MARK_STATE state = UPDTReadBackupMark(paths.szVelaDir, kAsideMark, &mark, UPDT_MARK_FILE::Own);
    if (state == UPDT_MARK_STATE::Valid && UPDTIsPending(mark) && mark.Find(paths.asideName) != nullptr) {
        UPDT_LOG("keep %s of an interrupted update", paths.szAside);
        if (mark.token != UPDTChainToken() || mark.commit != UPDTChainCommit()) {
            mark.token = UPDTChainToken();
            mark.commit = UPDTChainCommit();
            if (!UPDTWriteBackupMark(paths.szVelaDir, kAsideMark, mark)) {
                return false;
            }
        }
        gfAsideHeld = true;
        return true;
    }
    if ((state == UPDT_MARK_STATE::Absent ? !SettleUnmarkedAside(paths) : !DropAside(paths))) {
        return false;
    }
    mark = {};
    mark.token = UPDTChainToken();
    mark.commit = UPDTChainCommit();
    struct stat st;
    UPDT_MARK_ENTRY aside{UPDT_MARK_ENTRY::Kind::None, paths.asideName};
    if (IsDirectory(paths.szDest, &st)) {
        // A cut between the rename and the mark leaves the aside without a
        // mark and nothing in place: it is put back (above).
        if (rename(paths.szDest, paths.szAside) != 0 || !UPDTSyncDir(paths.szVelaDir)) {
            UPDT_LOG("fail to set %s aside [%m]", paths.szDest);
            return false;
        }
        aside.kind = UPDT_MARK_ENTRY::Kind::Tree;
    }
    mark.entries.push_back(aside);
    gfAsideHeld = UPDTWriteBackupMark(paths.szVelaDir, kAsideMark, mark);
    return gfAsideHeld;
}

// Where the new patch fits only once the one set aside is gone, that one
// goes first, as the system always cleared the old patch before the copy.
// The mark says so before the removal begins, so that a removal cut off
// halfway is never put back as the patch of before the update; it cannot
// be put back at all then, and a rollback says so. Where the new patch
// fits neither way, the copy is tried beside the aside, which goes back
// should it fail.
bool MakeRoom(const ASIDE_PATHS &paths, UPDT_BACKUP_MARK *pMark, const PATCH_ROOM &room)
{
    auto entry = std::find_if(pMark->entries.begin(), pMark->entries.end(),
                              [&paths](const UPDT_MARK_ENTRY &e) { return e.name == paths.asideName; });
    if (entry == pMark->entries.end()) {
        return false;
    }
    if (entry->kind == UPDT_MARK_ENTRY::Kind::Gone) {
        // What a removal cut off left.
        return RemoveTreeDurably(paths.szAside, paths.szVelaDir);
    }
    int64_t cbFree = 0;
    if (entry->kind != UPDT_MARK_ENTRY::Kind::Tree || !room.fKnown || !FreeBytes(&cbFree) || cbFree >= room.cbNeed ||
        cbFree + TreeSize(paths.szAside) < room.cbNeed) {
        return true;
    }
    UPDT_LOG("remove %s first to make room for the new recovery patch: it cannot be put back should the update fail",
             paths.szAside);
    entry->kind = UPDT_MARK_ENTRY::Kind::Gone;
    return UPDTWriteBackupMark(paths.szVelaDir, kAsideMark, *pMark) &&
           RemoveTreeDurably(paths.szAside, paths.szVelaDir);
}

// Puts the recovery patch set aside back in its place (or none, when none
// stood there), read back by its inode, and only then drops the mark. One
// that was removed to make room cannot come back: the patch in its place,
// of an update that did not finish, goes all the same, and the log says
// that the partition holds none.
bool RestoreAside(const ASIDE_PATHS &paths, const UPDT_BACKUP_MARK &mark)
{
    const UPDT_MARK_ENTRY *pEntry = mark.Find(paths.asideName);
    struct stat aside;
    struct stat back;
    if (pEntry == nullptr || !RemoveTree(paths.szDest)) {
        return false;
    }
    switch (pEntry->kind) {
    case UPDT_MARK_ENTRY::Kind::Tree:
        if (!IsDirectory(paths.szAside, &aside) || rename(paths.szAside, paths.szDest) != 0 ||
            !IsDirectory(paths.szDest, &back) || back.st_ino != aside.st_ino || !UPDTSyncDir(paths.szVelaDir)) {
            UPDT_LOG("fail to put %s back as %s [%m]", paths.szAside, paths.szDest);
            return false;
        }
        UPDT_LOG("the recovery patch %s is as before the update", paths.szDest);
        break;
    case UPDT_MARK_ENTRY::Kind::Gone:
        if (!RemoveTree(paths.szAside) || !UPDTSyncDir(paths.szVelaDir)) {
            return false;
        }
        UPDT_LOG("the recovery patch of before the update was removed to make room and cannot be put back: %s holds "
                 "none",
                 paths.szVelaDir);
        break;
    case UPDT_MARK_ENTRY::Kind::None:
    case UPDT_MARK_ENTRY::Kind::File:
        if (lstat(paths.szDest, &back) == 0 || !UPDTSyncDir(paths.szVelaDir)) {
            return false;
        }
        UPDT_LOG("the recovery patch %s is as before the update", paths.szDest);
        break;
    }
    return UPDTRemoveBackupMark(paths.szVelaDir, kAsideMark);
}

// With the system partition mounted: restores (fRestore) or drops what a
// run of the chain set aside; an aside of a chain that has ended is only
// dropped.
bool EndAside(const char *szDest, bool fRestore)
{
    ASIDE_PATHS paths;
    struct stat st;
    if (!AsidePaths(szDest, &paths)) {
        return false;
    }
    if (!IsDirectory(paths.szVelaDir, &st)) {
        return true;
    }
    UPDT_BACKUP_MARK mark;
    switch (UPDTReadBackupMark(paths.szVelaDir, kAsideMark, &mark, UPDT_MARK_FILE::Own)) {
    case UPDT_MARK_STATE::Absent:
        return SettleUnmarkedAside(paths);
    case UPDT_MARK_STATE::Invalid:
        return DropAside(paths);
    case UPDT_MARK_STATE::Valid:
        break;
    }
    // What this run's chain set aside goes back when asked, also once the
    // chain's marks are gone at the end of a run that finished without its
    // recovery patch.
    if (fRestore && (UPDTIsPending(mark) || mark.token == UPDTChainToken())) {
        return RestoreAside(paths, mark);
    }
    return DropAside(paths);
}

// An aside that could not be put back at once stays the way back on its
// own: it no longer ends with the chain's marks, which a run that finishes
// removes before it settles the aside, and so is never dropped over a
// half-made recovery patch, even by a power cut in between.
void KeepAsideOnItsOwn(const char *szDest)
{
    ASIDE_PATHS paths;
    UPDT_BACKUP_MARK mark;
    if (!AsidePaths(szDest, &paths) ||
        UPDTReadBackupMark(paths.szVelaDir, kAsideMark, &mark, UPDT_MARK_FILE::Own) != UPDT_MARK_STATE::Valid ||
        mark.commit == UPDT_MARK_COMMIT::Self) {
        return;
    }
    mark.commit = UPDT_MARK_COMMIT::Self;
    if (!UPDTWriteBackupMark(paths.szVelaDir, kAsideMark, mark)) {
        UPDT_LOG("%s cannot be kept apart from the update's backups", paths.szAside);
    }
}

bool EndAsideHeld(const char *szDest, bool fRestore)
{
    const bool fDone = EndAside(szDest, fRestore);
    gfAsideHeld = gfAsideHeld && !fDone;
    return fDone;
}

// With the system partition mounted: the patch in place aside, room made,
// the new one copied and synced.
bool CopyOntoPartition(const PATCH_NAMES &names, const char *szDest)
{
    PATCH_ROOM room;
    CollectionPath szCollection;
    ASIDE_PATHS paths;
    if (!CheckPatchRoom(names, &room) || !UPDTFormatPath(szCollection, "/tmp/%s.recover", SZ_CHECKSUM_FILE) ||
        !AsidePaths(szDest, &paths)) {
        return false;
    }
    const UPDTWorkFile collection(szCollection, kCollectionMode);
    if (!collection.valid()) {
        UPDT_LOG("failed to create %s [%m]", szCollection);
        return false;
    }
    const bool fCollected = CollectPatchLines(names, collection.fd());
    UPDT_BACKUP_MARK mark;
    if (fCollected && (!SetAside(paths, &mark) || !PrepareDestination(szDest) || !MakeRoom(paths, &mark, room))) {
        return false;
    }
    if (!fCollected || !CopyPatchFiles(names, szDest, collection.path())) {
        UPDT_LOG("fail to back up image to %s", szDest);
        return false;
    }
    return true;
}

// A model that goes on without the patch must not end with a half-made one
// in place and the one of before dropped: it goes back at once, and again
// at the end of the run should it fail now.
bool CopyRecoveryPatch(const char *szDest)
{
    PATCH_NAMES names = {};
    if (!GetPatchNames(names) || !MountSystemPartition()) {
        gfCopyFailed = true;
        return false;
    }
    if (CopyOntoPartition(names, szDest)) {
        return true;
    }
    gfCopyFailed = true;
    if (!EndAsideHeld(szDest, true)) {
        KeepAsideOnItsOwn(szDest);
    }
    return false;
}

bool DestinationPath(PatchDest &szDest)
{
    return UPDTFormatPath(szDest, "%s%s", kTmpRoot, kRecoveryPatchDir);
}

}  // namespace

int UPDTBackupRecoveryPatch()
{
    PatchDest szDest;
    if (!DestinationPath(szDest)) {
        return -1;
    }
    const bool fCopied = CopyRecoveryPatch(szDest);
    if (fCopied) {
        UPDT_LOG("successfully backup image for System Migration in path (%s).", szDest);
    }
    (void)UPDTUmount(kTmpRoot);
    return fCopied ? 0 : -1;
}

bool UPDTEndRecoveryPatchAside(bool fRestore)
{
    PatchDest szDest;
    if (VELAConfIsKestrelbox()) {
        return true;
    }
    if (!DestinationPath(szDest)) {
        return false;
    }
    // A system partition that cannot be mounted took no recovery patch
    // either, unless this run set one aside there: that one stays the way
    // back, with the backups of the run.
    if (!MountSystemPartition()) {
        UPDT_LOG("the recovery patch is not %s: no system partition", fRestore ? "restored" : "settled");
        return !gfAsideHeld;
    }
    const bool fDone = EndAsideHeld(szDest, fRestore || gfCopyFailed);
    (void)UPDTUmount(kTmpRoot);
    return fDone;
}
