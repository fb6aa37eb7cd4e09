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
#include "updater/checks/package_file.h"
#include "updater/common/exec_util.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/common/shell.h"
#include "updater/post/checksum_lines.h"
#include "updater/post/system_archive.h"
#include "updater/run/run_state.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr char kPhase = 'C';
constexpr int kProgressDone = 100;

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

int GetPatchNames(PATCH_NAMES &names)
{
    if (VELASystemPatchFileGet(".", names.rgsz, sizeof(names.rgsz), &names.c) < 0) {
        UPDT_LOG("fail to get system patch file names");
        return -1;
    }
    return 0;
}

int MountSystemPartition()
{
    char szDevice[32] = "";
    if (VELADiskSysDevicePathGet(szDevice, sizeof(szDevice)) != 0 || UPDTMountRoot(szDevice) != 0) {
        UPDT_LOG("fail to mount root partition at %s", kTmpRoot);
        return -1;
    }
    return 0;
}

// Only logs whether the patch files fit; an unmeasurable partition fails.
int CheckPatchRoom(const PATCH_NAMES &names)
{
    struct statfs fs;
    if (statfs(kTmpRoot, &fs) != 0) {
        UPDT_LOG("failed to statfs %s", kTmpRoot);
        UPDT_LOG("not enough space for backup vela image.");
        return -1;
    }
    int64_t room = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
    for (int32_t i = 0; i < names.c; ++i) {
        struct stat st;
        if (stat(names.rgsz[i], &st) != 0) {
            UPDT_LOG("can't stat file %s", names.rgsz[i]);
            return 0;
        }
        room -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (room < 0) {
        UPDT_LOG("not enough space.");
    }
    return 0;
}

int PrepareDestination(const char *szDest)
{
    int status = VLIBCProcExecSimple(kRm, "-rf", "--", szDest, nullptr);
    if (status != 0) {
        UPDT_LOG("fail to clear vela boot folder (%s). WEXITSTATUS()=%d", szDest, status);
    }
    status = UPDTRunProgram(kMkdir, "-p", "--", szDest);
    if (status != 0) {
        UPDT_LOG("fail to create vela boot folder (%s). WEXITSTATUS()=%d", szDest, status);
        UPDT_LOG("fail to make vela boot folder (%s).", szDest);
        return -1;
    }
    return 0;
}

// The collection of checksum lines is made anew, never through a link
// planted at its name in "/tmp".
vela::UniqueFd CreateCollection(const char *szPath)
{
    vela::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCollectionMode));
    if (!fd.valid()) {
        UPDT_LOG("failed to create %s [%m]", szPath);
    }
    return fd;
}

int CopyPatchFile(const char *szName, const char *szDest, int fdCollection)
{
    // cp would follow a link out of the package and wait on a FIFO.
    if (UPDTCheckPackageFile(szName) != UPDT_PACKAGE_FILE::Regular) {
        return -1;
    }
    if (UPDTRunProgram(kCp, "-f", "--", szName, szDest) != 0) {
        UPDT_LOG("fail to backup image files. file(%s), to path(%s)", szName, szDest);
        return -1;
    }
    int cLines = UPDTAppendChecksumLines(SZ_CHECKSUM_FILE, szName, fdCollection);
    if (cLines <= 0) {
        UPDT_LOG("failed to get checksum, file(%s), Error[%d]", szName,
                 cLines == 0 ? kNoLineStatus : kListErrorStatus);
        return -1;
    }
    return 0;
}

// The patch files and then their collected lines. Without patch files no
// collection exists, so its copy fails: a recovery patch without files is
// no recovery patch.
int CopyPatchFiles(const PATCH_NAMES &names, const char *szDest, const char *szCollection)
{
    if (unlink(szCollection) != 0 && errno != ENOENT) {
        UPDT_LOG("failed to remove %s [%m]", szCollection);
    }
    if (names.c > 0) {
        vela::UniqueFd collection = CreateCollection(szCollection);
        if (!collection.valid()) {
            return -1;
        }
        for (int32_t i = 0; i < names.c; ++i) {
            if (CopyPatchFile(names.rgsz[i], szDest, collection.get()) != 0) {
                return -1;
            }
        }
    }
    UPDTPath szList;
    if (!UPDTFormatPath(szList, "%s/%s", szDest, SZ_CHECKSUM_FILE) ||
        UPDTRunProgram(kCp, "-af", "--", szCollection, szList) != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return -1;
    }
    return 0;
}

int CopyRecoveryPatch(const char *szDest)
{
    PATCH_NAMES names = {};
    CollectionPath szCollection;
    if (GetPatchNames(names) != 0 || MountSystemPartition() != 0 || CheckPatchRoom(names) != 0 ||
        PrepareDestination(szDest) != 0 ||
        !UPDTFormatPath(szCollection, "/tmp/%s.recover", SZ_CHECKSUM_FILE)) {
        return -1;
    }
    if (CopyPatchFiles(names, szDest, szCollection) != 0) {
        UPDT_LOG("fail to back up image to %s", szDest);
        return -1;
    }
    return 0;
}

int FinishPhase()
{
    (void)UPDTSetProgress(kPhase, kProgressDone);
    UPDT_LOG("==== Finish updater post-action ====");
    return 0;
}

}  // namespace

int UPDTBackupRecoveryPatch()
{
    PatchDest szDest;
    if (!UPDTFormatPath(szDest, "%s%s", kTmpRoot, kRecoveryPatchDir)) {
        return -1;
    }
    int result = CopyRecoveryPatch(szDest);
    if (result == 0) {
        UPDT_LOG("successfully backup image for System Migration in path (%s).", szDest);
    }
    (void)UPDTUmount(kTmpRoot);
    return result;
}

int UPDTPostAction(const PATCH_VERSION_INFO *pInfo, const UPDT_RUN_FLAGS *pFlags)
{
    if (pInfo == nullptr || pFlags == nullptr) {
        UPDT_LOG("bad parameters");
        return UPDT_RESULT_ARCHIVE;
    }
    (void)UPDTSetProgress(kPhase, 0);
    if (gfGroupUpdate || pFlags->fSmallUpdate) {
        return FinishPhase();
    }
    if (!VELAConfIsKestrelbox() && UPDTBackupRecoveryPatch() != 0 && VELAConfSupportDualHead()) {
        UPDT_LOG("Failed to backup image");
        return UPDT_RESULT_RECOVERY_PATCH;
    }
    if (UPDTPlaceSystemArchive(pInfo, pFlags->fExtract) != 0) {
        return UPDT_RESULT_ARCHIVE;
    }
    return FinishPhase();
}
