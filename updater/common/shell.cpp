#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/vlibc_proc.h"
#include "fs/vela_fs.h"
#include "updater/common/exec_util.h"
#include "updater/common/log.h"
#include "updater/common/package_moves.h"
#include "updater/common/run_state.h"
#include "updater/common/shell.h"

namespace {
constexpr const char kSourceName[] = "updater";
constexpr int kNotStarted = 255;
// umount's own status for a path it could not unmount.
constexpr int kNotUnmounted = 32;
constexpr size_t kPlacedPathSize = 4096;

// What the post-action places on the volume, in the order of removal, and
// what of the package it moves there (none for the extracted archive: the
// package keeps the archive it extracts).
struct PLACED_ITEM {
    const char *szName;
    bool fDirectory;
    const char *szMovedFrom;
};
constexpr PLACED_ITEM kPlacedItems[] = {
    {"VelaUpgrade.tar", false, nullptr},
    {"VelaUpgrade.tar.gz", false, "hda1.tgz"},
    {"VelaUpgradePackages", true, "packages"},
    {"VelaUpgradeIndexdb.txz", false, "indexdb.txz"},
    {"VelaUpgradeVelahdpackImg.txz", false, "velahdpack_img.txz"},
};

// The exit status of an exec child; a child that could not be started at
// all counts like a program that could not be executed.
int ExitStatusOf(int execResult)
{
    return execResult < 0 ? kNotStarted : execResult;
}


bool IsMountedOnTmpRoot(const char *szDevice)
{
    FS_INFO *pInfo = nullptr;
    int cRecords = FSInfoGet(kTmpRoot, &pInfo);
    vela::UniqueFsInfo info(cRecords >= 0 ? pInfo : nullptr);
    return cRecords > 0 && info && strcmp(info->szDevice, szDevice) == 0;
}

void RemovePlacedItem(const PLACED_ITEM &item)
{
    char szPath[kPlacedPathSize];
    // A copy that a stopped run left on its way to the volume.
    int cch = snprintf(szPath, sizeof(szPath), "%s/%s.new", gszVolume, item.szName);
    if (item.szMovedFrom != nullptr && cch >= 0 && static_cast<size_t>(cch) < sizeof(szPath)) {
        (void)UPDTClearName(szPath);
    }
    cch = snprintf(szPath, sizeof(szPath), "%s/%s", gszVolume, item.szName);
    // The name itself counts, also a dangling link planted at it.
    struct stat st;
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szPath) || lstat(szPath, &st) != 0) {
        return;
    }
    // The package's only copy goes back rather than away, so that the next
    // run places it again; left where it is when it cannot.
    if (item.szMovedFrom != nullptr && UPDTGiveBack(item.szMovedFrom, szPath) != UPDT_GIVE_BACK::NotMoved) {
        return;
    }
    if (!item.fDirectory) {
        if (unlink(szPath) != 0) {
            UPDT_LOG("unlink %s fail [%m]", szPath);
        }
        return;
    }
    if (VLIBCProcExecSimple("/bin/rm", "-rf", "--", szPath, nullptr) != 0) {
        UPDT_LOG("remove %s fail [%m]", szPath);
    }
}
}  // namespace

int UPDTExecute(const char *szCommand)
{
    if (szCommand == nullptr) {
        return -1;
    }
    int status = system(szCommand);
    if (status == -1) {
        // Name and line in the text as well: see log.h.
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCommand, -1);
        return -1;
    }
    // A command ended by a signal did not finish its work; it is reported
    // with the shell's convention of 128 plus the signal number.
    int exitStatus = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (exitStatus != 0) {
        // Name and line in the text as well: see log.h.
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCommand,
                 exitStatus);
        return -1;
    }
    return 0;
}

int UPDTUmount(const char *szPath)
{
    if (szPath == nullptr) {
        return kNotStarted;
    }
    // umount resolves links: one planted at a mount point in /tmp would
    // have it unmount whatever the link names.
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        return kNotUnmounted;
    }
    if (!S_ISDIR(st.st_mode)) {
        UPDT_LOG("%s is no directory: not unmounted", szPath);
        return kNotUnmounted;
    }
    const char *szOption = gfInstallerEnv ? "-f" : "-R";
    return ExitStatusOf(VLIBCProcExecl("/bin/umount", PROC_FLAGS_UPDATER, szOption, "--", szPath,
                                       static_cast<const char *>(nullptr)));
}

int UPDTMountRoot(const char *szDevice)
{
    if (szDevice == nullptr) {
        return kNotStarted;
    }
    int status = ExitStatusOf(VLIBCProcExecl("/bin/mkdir", PROC_FLAGS_UPDATER, "-p", "--", kTmpRoot,
                                             static_cast<const char *>(nullptr)));
    if (status != 0) {
        UPDT_LOG("fail to make directory :%s", kTmpRoot);
        return status;
    }
    if (IsMountedOnTmpRoot(szDevice)) {
        UPDT_LOG("already mounted. dev=%s, path=%s", szDevice, kTmpRoot);
        return 0;
    }
    status = ExitStatusOf(VLIBCProcExecl("/bin/mount", PROC_FLAGS_UPDATER, "--", szDevice, kTmpRoot,
                                         static_cast<const char *>(nullptr)));
    if (status != 0) {
        UPDT_LOG("mount root partition failed. devPath=%s, path=%s", szDevice, kTmpRoot);
    }
    return status;
}

void UPDTRemoveUpgradeFiles()
{
    for (const PLACED_ITEM &item : kPlacedItems) {
        RemovePlacedItem(item);
    }
}

bool UPDTClearName(const char *szPath)
{
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        UPDT_LOG("failed to stat %s, err=%m", szPath);
        return false;
    }
    const bool fRemoved =
        S_ISDIR(st.st_mode) ? UPDTRunProgram("/bin/rm", "-rf", "--", szPath) == 0 : unlink(szPath) == 0;
    if (!fRemoved) {
        UPDT_LOG("failed to remove %s [%m]", szPath);
    }
    return fRemoved;
}
