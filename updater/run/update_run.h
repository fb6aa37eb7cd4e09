// One update run: preparation, analysis and flash phase (update_run.cpp,
// flash_phase.cpp), the post-action, and the end of every run with its
// rollback, closing steps and failure report (run_end.cpp).
#pragma once

#include <cstdint>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"
#include "updater/run/run_state.h"
#include "updater/checks/version.h"

// Result codes of the update run that the flow itself sets; the analysis,
// the version readers and the post-action return theirs by number.
enum UPDT_RESULT : int {
    UPDT_RESULT_OK = 0,
    UPDT_RESULT_START_DIR = 1,         // the start directory cannot be opened
    UPDT_RESULT_RETURN_START_DIR = 2,  // returning to it at the end fails
    UPDT_RESULT_PATCH_DIR = 3,         // the package directory cannot be entered
    UPDT_RESULT_UNIQUE = 12,           // small update: "unique" differs or cannot be compared
    UPDT_RESULT_BACKUP = 15,           // the images to be replaced cannot be backed up
    UPDT_RESULT_INSTALL = 16,          // the boot-partition images cannot be installed
    UPDT_RESULT_FLASH_DIRECTORY = 18,  // the flash directory cannot be read
    UPDT_RESULT_SETUP = 19,            // boot-loader script not started, rows not set up
    UPDT_RESULT_FLASH_WRITE = 20,      // writing the MTD partitions fails
    UPDT_RESULT_BOOT_DEVICE = 21,      // boot partition not mountable or not verified; no memory
    UPDT_RESULT_DRIVER_BUFFER = 23,    // the kernel refuses the flash driver's buffer
};

// How a phase leaves for the end of the run.
enum class UPDT_RUN_END {
    Success,   // post-action done: success record, "b@ckup" removed, closing steps
    Rollback,  // rollback, "b@ckup" removed, closing steps, failure report
    Closing,   // closing steps, failure report
    Report,    // failure report only
};

// What main keeps for the whole run.
struct UPDT_RUN {
    const UPDT_RUN_FLAGS *pFlags = nullptr;
    PATCH_VERSION_INFO patch = {};
    vela::UniqueFd startDir;
    int fFlashSkipped = 0;
    // The boot partition's images are saved in "velab@ckup" for this run.
    int fBootBackup = 0;
    // The eMMC boot partition holds images of this run that a failure must
    // put back.
    int fEmmcRestoreDue = 0;
    vela::UniqueMalloc<FIS_DIRECTORY_RECORD> directory;
    int32_t cRecords = 0;
    // "b@ckup" was left complete by an earlier run of this package; the
    // directory block is the one saved there.
    int fBackupKept = 0;
    int result = UPDT_RESULT_OK;
    char phase = 'A';
};

inline constexpr const char kBootMountPoint[] = "/tmp/bootmnt";
inline constexpr const char kEmmcBootDevice[] = "/dev/sda4";

// Sets the result code and names the way out of the phase.
inline UPDT_RUN_END UPDTFail(UPDT_RUN *pRun, int result, UPDT_RUN_END way = UPDT_RUN_END::Closing)
{
    pRun->result = result;
    return way;
}

// The analysis of a small update: 0, or UPDT_RESULT_UNIQUE when the
// "unique" identifiers of system and package differ or cannot be compared.
int UPDTCheckUnique();

// The flash phase, from its first log line to its last "P" record.
UPDT_RUN_END UPDTFlashPhase(UPDT_RUN *pRun);

// Mounts szDevice on szMountPoint unless it is mounted there already. 0,
// or -1 when the mount point cannot be made or the mount fails.
int UPDTMountDevice(const char *szDevice, const char *szMountPoint);

// The end of every run: the ways in of UPDT_RUN_END. The exit status.
int UPDTEndRun(UPDT_RUN *pRun, UPDT_RUN_END way);

// Removes "b@ckup" of the package directory; never fails the run.
void UPDTRemoveBackupDir();

// Takes "kvr-upgrade" out of the "custom" list of every add-on package's
// service on build "7135".
void UPDTResetUpgradeStopReason();

// Hands back the flash driver's buffer (system call 405 with 0). 0, or
// UPDT_RESULT_DRIVER_BUFFER when the kernel refuses with an error other
// than ENOSYS.
int UPDTMtdDriverBufferRelease();
