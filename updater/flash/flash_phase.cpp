#include "updater/flash/flash_phase.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "boot/vela_boot.h"
#include "core/scoped.h"
#include "core/vlibc_file.h"
#include "core/vlibc_proc.h"
#include "fs/vela_fs.h"
#include "updater/bootimg/boot_images.h"
#include "updater/common/backup_mark.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/common/shell.h"
#include "updater/flash/flash_backup.h"
#include "updater/flash/flash_plan.h"
#include "updater/flash/flash_writer.h"

namespace {

constexpr const char kSourceName[] = "updater";
// The appliance kernel's request for the flash driver's buffer: 1 reserves
// it, 0 gives it back.
constexpr long kDriverBufferSyscall = 405;
constexpr const char kDriverBufferMessage[] = "Please reboot the system and upgrade immediately.";
constexpr const char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr const char kBootLoaderCommand[] = "/bin/sh uboot_do_upd.sh";
constexpr int kVerifyAttempts = 5;
// The boot partition is mounted afresh before each verification, and
// other programs may take it in between.
constexpr unsigned kRemountDelaySeconds = 5;

// The "P" records of the MTD branch, alone and after the eMMC branch.
struct MTD_PROGRESS {
    int plan;
    int backup;
    int write;
};
constexpr MTD_PROGRESS kMtdProgress = {10, 20, 60};
constexpr MTD_PROGRESS kMtdProgressAfterEmmc = {60, 70, 80};

template <size_t N>
int32_t LoadRows(PATCH_INFO (&rgTable)[kPatchInfoRows], const PATCH_INFO (&rgRows)[N])
{
    static_assert(N < kPatchInfoRows, "the table keeps its all-zero end row");
    std::fill(std::begin(rgTable), std::end(rgTable), PATCH_INFO{});
    std::copy(std::begin(rgRows), std::end(rgRows), rgTable);
    return int32_t(N);
}

}  // namespace

// Copies of the static rows, which the plan, the writer and the rollback
// change.
void UPDTLoadFlashTables(const UPDT_RUN_FLAGS &flags)
{
    if (flags.fUsbBoot) {
        gcPatchInfo = LoadRows(grgPatchInfo, kBootPatchInfo);
        UPDT_LOG("The VelaBoot partitions exist.");
        return;
    }
    if (gfEmmcBoot) {
        gcEmmcPatchInfo = LoadRows(grgEmmcPatchInfo, kBootPatchInfo);
        UPDT_LOG("The Emmc exist.");
    }
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", kFisDirectoryDevice);
    gcPatchInfo = LoadRows(grgPatchInfo, kMtdPatchInfo);
    std::fill(std::begin(grgMtdDeviceMap), std::end(grgMtdDeviceMap), MTD_DEVICE_MAP{});
    std::copy(std::begin(kMtdDeviceMap), std::end(kMtdDeviceMap), grgMtdDeviceMap);
    UPDT_LOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

namespace {

// 0, or the result code of a refused request; a kernel without the call
// (ENOSYS) is no failure.
UPDT_RESULT CallDriverBuffer(int fReserve)
{
    if (syscall(kDriverBufferSyscall, long(fReserve)) == 0) {
        return UPDT_RESULT_OK;
    }
    const int error = errno;
    UPDT_LOG("fail to malloc mtd driver buffer, error = %d, %s", error, strerror(error));
    if (error == ENOSYS) {
        return UPDT_RESULT_OK;
    }
    UPDTWriteMessage(kDriverBufferMessage);
    return UPDT_RESULT_DRIVER_BUFFER;
}

}  // namespace

int UPDTMtdDriverBufferAlloc()
{
    return CallDriverBuffer(1);
}

namespace {

// Only a shell that cannot be started counts: what the package's script
// does and how it ends is the package's own business.
int VELARedBootUpdCheckAndApply()
{
    const UPDT_PACKAGE_FILE script = UPDTCheckPackageFile(kBootLoaderScript);
    if (script == UPDT_PACKAGE_FILE::Absent) {
        // Name and line in the text as well: see log.h.
        UPDT_LOG("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kBootLoaderScript);
        return 0;
    }
    // A FIFO would hold the shell, and so the run, forever. The script may
    // rewrite the boot loader: one that is not what the package's list
    // vouches for is not run.
    if (script == UPDT_PACKAGE_FILE::Refused ||
        !UPDTPackageFileMatchesList(__func__, kBootLoaderScript, kBootLoaderScript)) {
        return -1;
    }
    if (system(kBootLoaderCommand) < 0) {
        // Name and line in the text as well: see log.h.
        UPDT_LOG("%s(%d):Execute %s Error", __func__, __LINE__, kBootLoaderCommand);
        return -1;
    }
    return 0;
}

// The partition is still mounted: the saved images go back at once, and
// once they read back as saved nothing of this run is left there.
void RestoreBootImagesNow(UPDT_RUN *pRun, PATCH_INFO *rgRows, int cRows)
{
    if (pRun->fBootChanged && UPDTRestoreBootImages(rgRows, cRows) == 0) {
        pRun->fBootChanged = 0;
    }
}

// Install and verify, up to five verifications (one in a group update, none
// in a small update).
UPDT_RUN_END InstallUsbBootImages(UPDT_RUN *pRun, UPDTBootDeviceHold &boot)
{
    const int fSmallUpdate = pRun->pFlags->fSmallUpdate;
    for (int attempt = 0;;) {
        if (VELABootInstallPatch(grgPatchInfo, gcPatchInfo, fSmallUpdate) != 0) {
            UPDT_LOG("failed to install images");
            RestoreBootImagesNow(pRun, grgPatchInfo, gcPatchInfo);
            return UPDTFail(pRun, UPDT_RESULT_INSTALL);
        }
        (void)UPDTSetProgress(UPDT_PHASE_FLASH, 60);
        if (fSmallUpdate) {
            return UPDT_RUN_END::Success;
        }
        boot.Release();
        sleep(kRemountDelaySeconds);
        if (!boot.Take()) {
            UPDT_LOG("fail to unlock boot partition");
            return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE);
        }
        if (UPDTVerifyBootPartition(kBootMountPoint) == 0) {
            return UPDT_RUN_END::Success;
        }
        UPDT_LOG("failed to verify images, retry %d", attempt);
        if (gfGroupUpdate) {
            return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE);
        }
        if (++attempt == kVerifyAttempts) {
            // Images that failed five times are not left to boot.
            RestoreBootImagesNow(pRun, grgPatchInfo, gcPatchInfo);
            return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE, UPDT_RUN_END::Rollback);
        }
    }
}

UPDT_RUN_END UsbBootBranch(UPDT_RUN *pRun)
{
    UPDTBootDeviceHold boot;
    if (!boot.Take()) {
        UPDT_LOG("fail to unlock boot partition");
        return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE);
    }
    // A partition that cannot be written is refused as one that cannot be
    // mounted, before anything is saved: nothing is left pending for the
    // next run to put back.
    if (UPDTCheckBootPartitionWritable(SZ_BOOT_DEVICE, kBootMountPoint) != 0) {
        return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 10);
    if (VELABootInitPatch(grgPatchInfo, gcPatchInfo) != 0) {
        UPDT_LOG("fail to initialize patch info");
        return UPDTFail(pRun, UPDT_RESULT_SETUP);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 30);
    if (!gfGroupUpdate && VELABootBackupPatch(grgPatchInfo, gcPatchInfo) != 0) {
        UPDT_LOG("failed to backup images");
        return UPDTFail(pRun, UPDT_RESULT_BACKUP);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 40);
    // From here on the partition may hold images of this run: a failure of
    // this run puts the saved ones back.
    pRun->fBootChanged = !gfGroupUpdate;
    if (const UPDT_RUN_END way = InstallUsbBootImages(pRun, boot); way != UPDT_RUN_END::Success) {
        return way;
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 70);
    boot.Release();
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 80);
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 100);
    UPDT_LOG("==== Finish flash update ====");
    return UPDT_RUN_END::Success;
}

// Unmounts the eMMC boot partition however its branch ends.
struct BootMountRemover {
    ~BootMountRemover() { UPDTUmountEmmcBootPartition(); }
};


UPDT_RUN_END EmmcBranch(UPDT_RUN *pRun)
{
    // Images installed into the bare mount point would pass verification
    // and leave the partition as it was: no mount, no update.
    if (UPDTMountDevice(kEmmcBootDevice, kBootMountPoint) != 0) {
        return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE);
    }
    BootMountRemover unmount;
    if (UPDTCheckBootPartitionWritable(kEmmcBootDevice, kBootMountPoint) != 0) {
        return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 10);
    if (VELABootInitPatch(grgEmmcPatchInfo, gcEmmcPatchInfo) < 0) {
        UPDT_LOG("Fail to initialize patch info");
        return UPDTFail(pRun, UPDT_RESULT_SETUP);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 20);
    if (!gfGroupUpdate && VELABootBackupPatch(grgEmmcPatchInfo, gcEmmcPatchInfo) < 0) {
        UPDT_LOG("failed to backup images");
        return UPDTFail(pRun, UPDT_RESULT_BACKUP);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 30);
    // From here on the partition may hold new images beside the old boot
    // loader and system: whatever fails later puts the saved ones back.
    pRun->fBootChanged = !gfGroupUpdate;
    if (VELABootInstallPatch(grgEmmcPatchInfo, gcEmmcPatchInfo, pRun->pFlags->fSmallUpdate) != 0) {
        UPDT_LOG("failed to install images");
        RestoreBootImagesNow(pRun, grgEmmcPatchInfo, gcEmmcPatchInfo);
        return UPDTFail(pRun, UPDT_RESULT_INSTALL);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 40);
    if (UPDTVerifyBootPartition(kBootMountPoint) != 0) {
        UPDT_LOG("failed to verify images");
        RestoreBootImagesNow(pRun, grgEmmcPatchInfo, gcEmmcPatchInfo);
        return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 50);
    return UPDT_RUN_END::Success;
}

void LogDirectory(const UPDT_RUN &run)
{
    UPDT_LOG("number of partitions = [%d]", run.cRecords);
    for (int32_t i = 0; i < run.cRecords; ++i) {
        const FIS_DIRECTORY_RECORD &record = run.directory.get()[i];
        UPDT_LOG("[%s]  0x%08X  0x%08X  0x%08X\n", UPDTRecordName(record).c_str(), record.flash_base, record.size,
                 record.data_length);
    }
}

enum class DirectoryRead { Read, Unreadable, NoMemory };

// One reading of the flash directory into a block of its own: its size
// first, then its records.
DirectoryRead ReadDirectoryOnce(vela::UniqueMalloc<FIS_DIRECTORY_RECORD> *pBlock, int32_t *pcRecords)
{
    int32_t cbRecords = 0;
    // No record at all is as unusable as an unreadable directory.
    if (VELAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbRecords) <= 0 || cbRecords <= 0) {
        return DirectoryRead::Unreadable;
    }
    pBlock->reset(static_cast<FIS_DIRECTORY_RECORD *>(malloc(size_t(cbRecords))));
    if (!*pBlock) {
        UPDT_LOG("malloc fail, errno = %d, %s", errno, strerror(errno));
        return DirectoryRead::NoMemory;
    }
    *pcRecords = VELAMTDGetPartitionInfo(gszDevMtdPartition, pBlock->get(), cbRecords, &cbRecords);
    return *pcRecords > 0 ? DirectoryRead::Read : DirectoryRead::Unreadable;
}

// The flash directory into a block that the run keeps until its end. A
// read of the flash may return a wrong bit, and what is read here is what
// the plan places partitions by and what a rollback writes back into the
// directory: it counts only once two readings in a row agree (within the
// writer's attempts), and only when every data length fits its partition.
UPDT_RUN_END ReadFlashDirectory(UPDT_RUN *pRun)
{
    vela::UniqueMalloc<FIS_DIRECTORY_RECORD> previous;
    int32_t cPrevious = 0;
    bool fAgreed = false;
    for (int reading = 0; reading <= kWriteAttempts && !fAgreed; ++reading) {
        vela::UniqueMalloc<FIS_DIRECTORY_RECORD> current;
        int32_t cCurrent = 0;
        const DirectoryRead outcome = ReadDirectoryOnce(&current, &cCurrent);
        if (outcome == DirectoryRead::NoMemory) {
            return UPDTFail(pRun, UPDT_RESULT_BOOT_DEVICE);
        }
        if (outcome != DirectoryRead::Read) {
            cCurrent = 0;
        }
        fAgreed = cCurrent > 0 && cCurrent == cPrevious &&
                  memcmp(current.get(), previous.get(), size_t(cCurrent) * sizeof(FIS_DIRECTORY_RECORD)) == 0;
        if (!fAgreed && cPrevious > 0) {
            UPDT_LOG("the flash directory read differently from one reading to the next");
        }
        previous = std::move(current);
        cPrevious = cCurrent;
    }
    if (!fAgreed) {
        UPDT_LOG("fail to get partition info");
        return UPDTFail(pRun, UPDT_RESULT_FLASH_DIRECTORY);
    }
    pRun->directory = std::move(previous);
    pRun->cRecords = cPrevious;
    LogDirectory(*pRun);
    if (!UPDTDataLengthsFit(__func__, pRun->directory.get(), pRun->cRecords)) {
        UPDT_LOG("fail to get partition info");
        pRun->directory.reset();
        pRun->cRecords = 0;
        return UPDTFail(pRun, UPDT_RESULT_FLASH_DIRECTORY);
    }
    return UPDT_RUN_END::Success;
}

// Copies taken over from a run that did not finish are the flash as it
// was before that run, and the flash has been put back from them: the plan
// is made from the directory saved with them, and the boot loader compared
// with its copy.
void PlanFromTakenOverCopies(const UPDT_RUN &run)
{
    UPDT_LOG("keep %s/%s: complete copies of the flash from an interrupted update", gszPatchDir, kBackupDirName);
    LogDirectory(run);
    char szBootLoaderCopy[PATH_MAX];
    const int idx = GetIdxByName(kMtdPatchInfo[0].part, run.directory.get(), run.cRecords);
    if (idx >= 0 && UPDTBackupFileOf("UPDTInitPatchInfo", run.directory.get()[idx], szBootLoaderCopy)) {
        UPDTPlanBootLoaderFrom(szBootLoaderCopy);
    }
}

UPDT_RUN_END FindDirectory(UPDT_RUN *pRun)
{
    UPDTPlanBootLoaderFrom(nullptr);
    if (pRun->fFlashTakenOver) {
        PlanFromTakenOverCopies(*pRun);
        return UPDT_RUN_END::Success;
    }
    return ReadFlashDirectory(pRun);
}

// On eMMC models the boot partition's backup ends with the flash's, which
// a finished run removes first.
UPDT_RUN_END TieBootBackup(UPDT_RUN *pRun)
{
    if (UPDTChainHolds(UPDT_MARK_COMMIT::Boot) && UPDTChainHolds(UPDT_MARK_COMMIT::Flash) &&
        !UPDTTieBootBackupToFlash()) {
        UPDT_LOG("fail to tie %s/%s to %s/%s", UPDTBootBackupVolume(), kBootBackupDir, gszPatchDir, kBackupDirName);
        return UPDTFail(pRun, UPDT_RESULT_BACKUP);
    }
    return UPDT_RUN_END::Success;
}

// A stopped run may have written partitions that this run keeps: they go
// back to what the copies taken over hold before the writer starts, so a
// finished run leaves none of them behind. On eMMC models the eMMC branch
// has written the boot partition by now: that the update did not start is
// true only once its images are put back, at the end of the run.
UPDT_RUN_END PutBackWhatTheWriterKeeps(UPDT_RUN *pRun)
{
    if (pRun->fFlashTakenOver && !UPDTRestoreFlashFromBackup(pRun->directory.get(), pRun->cRecords, 1)) {
        const std::string backup = std::string(gszPatchDir) + "/" + kBackupDirName;
        if (gfEmmcBoot) {
            pRun->szLateRefusal = kBackupNotPutBackText;
            pRun->lateRefusalSubject = backup;
        } else {
            UPDTTellWhyNotStarted(kBackupNotPutBackText, backup);
        }
        return UPDTFail(pRun, UPDT_RESULT_BACKUP);
    }
    return UPDT_RUN_END::Success;
}

UPDT_RUN_END MtdBranch(UPDT_RUN *pRun, const MTD_PROGRESS &progress)
{
    if (const UPDT_RUN_END way = FindDirectory(pRun); way != UPDT_RUN_END::Success) {
        return way;
    }
    const FIS_DIRECTORY_RECORD *pDirectory = pRun->directory.get();
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, progress.plan);
    if (UPDTInitPatchInfo(pDirectory, pRun->cRecords) < 0) {
        UPDT_LOG("fail to initialize patch info ");
        return UPDTFail(pRun, UPDT_RESULT_SETUP);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, progress.backup);
    if (!gfGroupUpdate && !pRun->fFlashTakenOver && UPDTBackupOldPartition(pDirectory, pRun->cRecords) < 0) {
        UPDT_LOG("fail to backup old patch info ");
        return UPDTFail(pRun, UPDT_RESULT_BACKUP);
    }
    if (const UPDT_RUN_END way = TieBootBackup(pRun); way != UPDT_RUN_END::Success) {
        return way;
    }
    if (const UPDT_RUN_END way = PutBackWhatTheWriterKeeps(pRun); way != UPDT_RUN_END::Success) {
        return way;
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, progress.write);
    if (UPDTDoPatch(pDirectory, pRun->cRecords) < 0) {
        UPDT_LOG("fail to patch new binaries!!");
        // A writer that refused its rows before its first change left the
        // flash as its copies hold it: nothing to roll back there.
        if (!UPDTFlashChanged()) {
            UPDT_LOG("nothing was written: the flash is as it was");
            return UPDTFail(pRun, UPDT_RESULT_SETUP);
        }
        return UPDTFail(pRun, UPDT_RESULT_FLASH_WRITE, UPDT_RUN_END::Rollback);
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, 100);
    UPDT_LOG("==== Finish flash update ====");
    return UPDT_RUN_END::Success;
}


bool IsMountedOn(const char *szDevice, const char *szMountPoint)
{
    FS_INFO *pInfo = nullptr;
    const int cRecords = FSInfoGet(szMountPoint, &pInfo);
    const vela::UniqueFsInfo info(cRecords >= 0 ? pInfo : nullptr);
    return cRecords > 0 && info && strcmp(info->szDevice, szDevice) == 0;
}

}  // namespace

int UPDTMtdDriverBufferRelease()
{
    return CallDriverBuffer(0);
}

int UPDTMountDevice(const char *szDevice, const char *szMountPoint)
{
    // mount follows a link planted at the boot mount point in /tmp.
    if (strcmp(szMountPoint, SZ_BOOT_MOUNT_POINT) == 0 && VELABootPrepareMountPoint() != 0) {
        UPDT_LOG("Fail to make directory [%s]", szMountPoint);
        return -1;
    }
    if (VLIBCProcExecl("/bin/mkdir", PROC_FLAGS_UPDATER, "-p", "--", szMountPoint, nullptr) != 0) {
        UPDT_LOG("Fail to make directory [%s]", szMountPoint);
        return -1;
    }
    if (IsMountedOn(szDevice, szMountPoint)) {
        UPDT_LOG("root [%s] is already mounted on [%s]", szDevice, szMountPoint);
        return 0;
    }
    if (VLIBCProcExecl("/bin/mount", PROC_FLAGS_UPDATER, "--", szDevice, szMountPoint, nullptr) != 0) {
        UPDT_LOG("Fail to mount volume [%s] on [%s]", szDevice, szMountPoint);
        return -1;
    }
    return 0;
}

void UPDTUmountEmmcBootPartition()
{
    // umount refuses a mount that a process stands in: detached, it holds
    // back no later mount of the partition.
    if (UPDTUmount(kBootMountPoint) != 0) {
        (void)VELABootUnmountMountPoint();
    }
}

UPDT_RUN_END UPDTFlashPhaseStart(UPDT_RUN *pRun)
{
    UPDT_LOG("==== Start flash update ====");
    UPDTLoadFlashTables(*pRun->pFlags);
    (void)UPDTSetMilestone(UPDT_PHASE_ANALYSIS, 10);
    if (const auto result = static_cast<UPDT_RESULT>(UPDTMtdDriverBufferAlloc()); result != UPDT_RESULT_OK) {
        return UPDTFail(pRun, result);
    }
    (void)UPDTSetMilestone(UPDT_PHASE_FLASH, 0);
    pRun->phase = UPDT_PHASE_FLASH;
    return UPDT_RUN_END::Success;
}

UPDT_RUN_END UPDTFlashPhaseBranches(UPDT_RUN *pRun)
{
    // Every image is checked before the first change of any boot image: the
    // package's boot-loader script may change one, a boot partition is
    // written image by image, and on eMMC models before the flash; a group
    // update keeps nothing to put back.
    if (UPDTCheckPackageImages(*pRun->pFlags) != 0) {
        UPDT_LOG("fail to check the images of the package");
        return UPDTFail(pRun, UPDT_RESULT_SETUP);
    }
    if (VELARedBootUpdCheckAndApply() != 0) {
        UPDT_LOG("fail to check if the uboot update is needed");
        return UPDTFail(pRun, UPDT_RESULT_SETUP);
    }
    if (pRun->pFlags->fUsbBoot) {
        return UsbBootBranch(pRun);
    }
    if (gfEmmcBoot) {
        if (const UPDT_RUN_END way = EmmcBranch(pRun); way != UPDT_RUN_END::Success) {
            return way;
        }
    }
    return MtdBranch(pRun, gfEmmcBoot ? kMtdProgressAfterEmmc : kMtdProgress);
}

bool UPDTBootDeviceHold::Take()
{
    fHeld_ = VELABootMount() == 0;
    return fHeld_;
}

void UPDTBootDeviceHold::Release()
{
    if (fHeld_) {
        (void)VELABootUmount();
        fHeld_ = false;
    }
}
