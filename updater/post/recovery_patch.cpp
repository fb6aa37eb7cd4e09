// The recovery patch on the system partition: the package's patch files
// and their lines of the package's "checksum.vela", copied to
// "/tmpRoot/.vela/patch" for a later system migration. The one in place
// before the run is set aside until the run has finished, and put back by
// a rollback.
#include "updater/post/recovery_patch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "updater/common/backup_mark.h"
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

// Only logs whether the patch files fit; an unmeasurable partition fails.
bool CheckPatchRoom(const PATCH_NAMES &names)
{
    struct statfs fs;
    if (statfs(kTmpRoot, &fs) != 0) {
        UPDT_LOG("failed to statfs %s", kTmpRoot);
        UPDT_LOG("not enough space for backup vela image.");
        return false;
    }
    int64_t room = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
    for (int32_t i = 0; i < names.c; ++i) {
        struct stat st;
        if (stat(names.rgsz[i], &st) != 0) {
            UPDT_LOG("can't stat file %s", names.rgsz[i]);
            return true;
        }
        room -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (room < 0) {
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

bool CopyPatchFile(const char *szName, const char *szDest, int fdCollection)
{
    // cp would follow a link out of the package and wait on a FIFO.
    if (UPDTCheckPackageFile(szName) != UPDT_PACKAGE_FILE::Regular) {
        return false;
    }
    if (UPDTRunProgram(kCp, "-f", "--", szName, szDest) != 0) {
        UPDT_LOG("fail to backup image files. file(%s), to path(%s)", szName, szDest);
        return false;
    }
    int cLines = UPDTAppendChecksumLines(".", szName, fdCollection);
    if (cLines <= 0) {
        UPDT_LOG("failed to get checksum, file(%s), Error[%d]", szName,
                 cLines == 0 ? kNoLineStatus : kListErrorStatus);
        return false;
    }
    return true;
}

// The patch files and then their collected lines. Without patch files
// there is nothing to collect, so there is nothing to copy as the list: a
// recovery patch without files is no recovery patch.
bool CopyPatchFiles(const PATCH_NAMES &names, const char *szDest)
{
    if (names.c == 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return false;
    }
    CollectionPath szCollection;
    if (!UPDTFormatPath(szCollection, "/tmp/%s.recover", SZ_CHECKSUM_FILE)) {
        return false;
    }
    const UPDTWorkFile collection(szCollection, kCollectionMode);
    if (!collection.valid()) {
        UPDT_LOG("failed to create %s [%m]", szCollection);
        return false;
    }
    for (int32_t i = 0; i < names.c; ++i) {
        if (!CopyPatchFile(names.rgsz[i], szDest, collection.fd())) {
            return false;
        }
    }
    UPDTPath szList;
    if (!UPDTFormatPath(szList, "%s/%s", szDest, SZ_CHECKSUM_FILE) ||
        UPDTRunProgram(kCp, "-af", "--", collection.path(), szList) != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return false;
    }
    return true;
}

// --- the recovery patch set aside ---

// The recovery patch in place before the run goes aside under this name,
// beside it, until the run has finished; the mark beside both names the
// chain of runs it belongs to (updater/common/backup_mark.h).
constexpr const char kAsideSuffix[] = ".old";
constexpr const char kAsideMark[] = "patch.aside";

// This run holds a recovery patch set aside (made or kept by it).
bool gfAsideHeld = false;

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

bool IsDirectory(const char *szPath, struct stat *pSt)
{
    return lstat(szPath, pSt) == 0 && S_ISDIR(pSt->st_mode);
}

// An aside without its mark: cut off while it was set aside (the recovery
// patch is gone from its place: it goes back) or while it was dropped
// (the recovery patch is in its place: the rest goes).
bool SettleUnmarkedAside(const ASIDE_PATHS &paths)
{
    struct stat st;
    if (!IsDirectory(paths.szAside, &st)) {
        return RemoveTree(paths.szAside);
    }
    if (lstat(paths.szDest, &st) != 0 && errno == ENOENT) {
        return rename(paths.szAside, paths.szDest) == 0 && UPDTSyncDir(paths.szVelaDir);
    }
    return RemoveTree(paths.szAside);
}

// The mark goes first, so that a drop cut off halfway is settled as above.
bool DropAside(const ASIDE_PATHS &paths)
{
    return UPDTRemoveBackupMark(paths.szVelaDir, kAsideMark) && RemoveTree(paths.szAside);
}

// The recovery patch in place goes aside as the way back, unless a run of
// the chain that did not finish set one aside already: that one is what
// stood before the chain, and the one in place is half made.
bool SetAside(const char *szDest)
{
    ASIDE_PATHS paths;
    if (!AsidePaths(szDest, &paths) || UPDTRunProgram(kMkdir, "-p", "--", paths.szVelaDir) != 0) {
        return false;
    }
    UPDT_BACKUP_MARK mark;
    const UPDT_MARK_STATE state = UPDTReadBackupMark(paths.szVelaDir, kAsideMark, &mark, UPDT_MARK_FILE::Own);
    if (state == UPDT_MARK_STATE::Valid && UPDTIsPending(mark)) {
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

// Puts the recovery patch set aside back in its place (or none, when none
// stood there), read back by its inode, and only then drops the mark.
bool RestoreAside(const ASIDE_PATHS &paths, const UPDT_BACKUP_MARK &mark)
{
    const UPDT_MARK_ENTRY *pEntry = mark.Find(paths.asideName);
    struct stat aside;
    struct stat back;
    if (pEntry == nullptr || !RemoveTree(paths.szDest)) {
        return false;
    }
    if (pEntry->kind == UPDT_MARK_ENTRY::Kind::Tree) {
        if (!IsDirectory(paths.szAside, &aside) || rename(paths.szAside, paths.szDest) != 0 ||
            !IsDirectory(paths.szDest, &back) || back.st_ino != aside.st_ino || !UPDTSyncDir(paths.szVelaDir)) {
            UPDT_LOG("fail to put %s back as %s [%m]", paths.szAside, paths.szDest);
            return false;
        }
    } else if (lstat(paths.szDest, &back) == 0 || !UPDTSyncDir(paths.szVelaDir)) {
        return false;
    }
    UPDT_LOG("the recovery patch %s is as before the update", paths.szDest);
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
    if (fRestore && UPDTIsPending(mark)) {
        return RestoreAside(paths, mark);
    }
    return DropAside(paths);
}

bool CopyRecoveryPatch(const char *szDest)
{
    PATCH_NAMES names = {};
    if (!GetPatchNames(names) || !MountSystemPartition() || !CheckPatchRoom(names) || !SetAside(szDest) ||
        !PrepareDestination(szDest)) {
        return false;
    }
    if (!CopyPatchFiles(names, szDest)) {
        UPDT_LOG("fail to back up image to %s", szDest);
        return false;
    }
    return true;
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
    const bool fDone = EndAside(szDest, fRestore);
    gfAsideHeld = gfAsideHeld && !fDone;
    (void)UPDTUmount(kTmpRoot);
    return fDone;
}
