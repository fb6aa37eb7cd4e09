// The state of one run of the updater that more than one folder shares:
// the process-wide globals (defined in run_state.cpp), the flags of the
// command line, what main keeps for an update run and how its phases leave
// for the end of the run. It sits in common/ rather than run/ because the
// phases below run/ (flash/, post/) take it too.
//
// Every option of the command line lands in ApplyOption
// (run/command_line.cpp): the volume, the language, the program path and
// the group-update flag in the globals below, which the steps read wherever
// they are; every other option in UPDT_RUN_FLAGS, which main owns and hands
// down.
#pragma once

#include <cstdint>
#include <string>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"
#include "updater/common/patch_info.h"
#include "updater/common/result_codes.h"
#include "updater/common/version.h"

inline constexpr const char kDefaultVolume[] = "/volume1";
inline constexpr const char kDefaultLanguage[] = "enu";

// The volume that receives the system archive and holds "velab@ckup":
// kDefaultVolume, -v/-r/-d, or "/tmp" for -g on eMMC models.
// Written by run/ (the command line).
extern char gszVolume[32];
// The language of the soft check's texts: kDefaultLanguage or -l.
// Written by run/ (the command line).
extern char gszLanguage[8];
// argv[0] of a -p run, where the soft check finds the package.
// Written by run/ (the command line).
extern char gszProgramPath[1024];
// 1 when "/initrd" is missing: the installer environment, not a running
// system. Written by run/ (the start).
extern int gfInstallerEnv;
// 1 on models that boot from eMMC ("support_emmc_boot").
// Written by run/ (the start).
extern int gfEmmcBoot;
// -g: a group update, which analyses, backs up and rolls back nothing.
// Written by run/ (the command line).
extern int gfGroupUpdate;

// The package directory, absolute once the run has entered it; every later
// step names the package's files on it or relative to the working
// directory. Written by run/ (the update run's preparation).
extern char gszPatchDir[256];

// Partition tables, each ended by a row whose part is NULL: loaded from the
// static rows of the model, planned, then read by the writer, the backups
// and the rollback.
// The MTD rows, or the USB boot device's boot rows. Written by flash/ (and
// by bootimg/ through the rows flash/ hands it).
extern PATCH_INFO grgPatchInfo[kPatchInfoRows];
extern int32_t gcPatchInfo;
// The eMMC boot partition's rows (eMMC models only). Written by flash/ (and
// by bootimg/ through the rows flash/ hands it).
extern PATCH_INFO grgEmmcPatchInfo[kPatchInfoRows];
extern int32_t gcEmmcPatchInfo;

// The options of the command line that have no global, and the start fact
// fUsbBoot (UPDTStart, command_line.cpp). main keeps them for the whole run.
struct UPDT_RUN_FLAGS {
    int fUsbBoot;          // the system runs from a USB boot device
    int fSmallUpdate;      // -r
    int fExtract;          // -x
    int fFinalLetterS;     // -s
    int fSoftCheck;        // -p
    int fPreHooks;         // -k pre
    int fPostHooks;        // -k post
    int fCheckDiskSystem;  // -d
    int fCheckRecoverPatch;  // -a
    char szRecoverRoot[32];  // -a
};

// What main keeps for one update run (UPDTRunUpdate, update_run.cpp); the
// phases write it, the end of the run (run_end.cpp) reads and releases it.
struct UPDT_RUN {
    const UPDT_RUN_FLAGS *pFlags = nullptr;
    // The result code of the run, and the letter of the phase under way,
    // for the last progress record.
    UPDT_RESULT result = UPDT_RESULT_OK;
    UPDT_PHASE phase = UPDT_PHASE_ANALYSIS;
    // The package's "VERSION" record, read by the analysis.
    PATCH_VERSION_INFO patch = {};
    // Where the run started, returned to at the end.
    vela::UniqueFd startDir;
    // The package holds "noflashupdate": no flash phase, nothing to roll back.
    int fFlashSkipped = 0;
    // The flash directory read by the flash phase (or saved with copies
    // taken over), and its record count.
    vela::UniqueMalloc<FIS_DIRECTORY_RECORD> directory;
    int32_t cRecords = 0;
    // The backups of a run that did not finish were taken over, and the
    // flash and boot partition put back from them first
    // (pending_backups.cpp): they stay this run's way back.
    int fTookOver = 0;
    // Of them, the flash's copies: no new copies, the plan from the
    // directory saved with them.
    int fFlashTakenOver = 0;
    // The boot partition may hold images of this run that a failure must
    // put back from "velab@ckup".
    int fBootChanged = 0;
    // Why the run did not start, when that came clear only after the boot
    // partition was written: the format and subject for
    // UPDTTellWhyNotStarted, told at the end of the run once nothing of this
    // run is left on the boot partition (run_end.cpp).
    const char *szLateRefusal = nullptr;
    std::string lateRefusalSubject;
    // The post-action set the recovery patch in place aside.
    int fPatchAside = 0;
};

// How a phase leaves for the end of the run.
enum class UPDT_RUN_END {
    Success,   // post-action done: success record, "b@ckup" removed, closing steps
    Rollback,  // rollback, "b@ckup" removed, closing steps, failure report
    Closing,   // closing steps, failure report
    Report,    // failure report only
};

// Sets the result code and names the way out of the phase.
inline UPDT_RUN_END UPDTFail(UPDT_RUN *pRun, UPDT_RESULT result, UPDT_RUN_END way = UPDT_RUN_END::Closing)
{
    pRun->result = result;
    return way;
}
