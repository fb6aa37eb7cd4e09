#include "updater/run/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "conf/vela_conf.h"
#include "manutil/vela_manutil.h"
#include "updater/checks/disk_check.h"
#include "updater/checks/recover_patch_check.h"
#include "updater/checks/soft_check.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_lock.h"
#include "updater/common/run_state.h"
#include "updater/hooks/hooks.h"
#include "updater/run/update_run.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kOptions[] = "hgxspv:r:d:a:f:b:k:l:";
constexpr const char kDisableNcqScript[] = "/usr/vela/etc/rc.d/J30DisableNCQ.sh";
constexpr const char kStartLine[] = "Start of the update...";

constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VelaUpgrade.tar, default to mv hda1.tgz to VelaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

// Copies an option argument into a fixed field, cutting what does not fit.
template <size_t N>
void CopyCut(char (&szDest)[N], const char *szSrc)
{
    snprintf(szDest, N, "%s", szSrc);
}

// Stores a path argument whole or not at all: a cut path names another
// directory, where the run would place, remove or verify files.
template <size_t N>
bool StoreWhole(char (&szDest)[N], const char *szSrc)
{
    if (strlen(szSrc) >= N) {
        return false;
    }
    CopyCut(szDest, szSrc);
    return true;
}

void PrintUsage()
{
    puts("KVR updater: installs an unpacked system update package");
    for (const char *szLine : kUsage) {
        puts(szLine);
    }
}

// For the programs that take no lock: the update log and the progress
// record belong to the update that may be running beside them, which the
// user interface follows through them.
void LogStartUnlessAnUpdaterRuns()
{
    (void)UPDTWriteUnlessAnUpdaterRuns([] { UPDTLog(kStartLine); });
}

UPDT_RESULT EndAtBadOption()
{
    (void)UPDTWriteUnlessAnUpdaterRuns([] {
        UPDTLog(kStartLine);
        (void)UPDTSetMilestone(UPDT_PHASE_ANALYSIS, -UPDT_RESULT_BAD_OPTION);
    });
    return UPDT_EXIT_FAILURE;
}

UPDT_RESULT RejectOption(int option)
{
    UPDT_LOG("updater: invalid option [%c]", option);
    return EndAtBadOption();
}

// True with *pExit set when the program ends at this option.
bool ApplyOption(int option, char **argv, UPDT_RUN_FLAGS *pFlags, int *pExit)
{
    switch (option) {
    case 'h':
        LogStartUnlessAnUpdaterRuns();
        PrintUsage();
        *pExit = 0;
        return true;
    case 'g':
        gfGroupUpdate = 1;
        if (gfEmmcBoot) {
            CopyCut(gszVolume, "/tmp");
        }
        return false;
    case 'x':
        pFlags->fExtract = 1;
        return false;
    case 's':
        pFlags->fFinalLetterS = 1;
        return false;
    case 'p':
        // The texts are looked for beside the program: a cut path would
        // name another directory.
        if (!StoreWhole(gszProgramPath, argv[0])) {
            *pExit = RejectOption(option);
            return true;
        }
        pFlags->fSoftCheck = 1;
        return false;
    case 'v':
    case 'r':
    case 'd':
        if (!StoreWhole(gszVolume, optarg)) {
            *pExit = RejectOption(option);
            return true;
        }
        pFlags->fSmallUpdate |= option == 'r';
        pFlags->fCheckDiskSystem |= option == 'd';
        return false;
    case 'a':
        if (!StoreWhole(pFlags->szRecoverRoot, optarg)) {
            *pExit = RejectOption(option);
            return true;
        }
        pFlags->fCheckRecoverPatch = 1;
        return false;
    case 'k':
        if (strcmp(optarg, "pre") == 0) {
            pFlags->fPreHooks = 1;
        } else if (strcmp(optarg, "post") == 0) {
            pFlags->fPostHooks = 1;
        } else {
            UPDT_LOG("updater: invalid option for -k [pre/post]");
            *pExit = EndAtBadOption();
            return true;
        }
        return false;
    case 'l':
        if (optarg[0] != '\0') {
            CopyCut(gszLanguage, optarg);
        }
        return false;
    default:  // 'f', 'b' and '?'
        *pExit = RejectOption(option);
        return true;
    }
}

enum class Mode {
    CheckDiskSystem,
    CheckRecoverPatch,
    SoftCheck,
    PreHooks,
    PostHooks,
    UpdateRun,
};

// First match wins; the installer environment ignores -p and -k and runs
// the update.
Mode ChooseMode(const UPDT_RUN_FLAGS &flags)
{
    if (flags.fCheckDiskSystem) {
        return Mode::CheckDiskSystem;
    }
    if (flags.fCheckRecoverPatch) {
        return Mode::CheckRecoverPatch;
    }
    if (!gfInstallerEnv) {
        if (flags.fSoftCheck) {
            return Mode::SoftCheck;
        }
        if (flags.fPreHooks) {
            return Mode::PreHooks;
        }
        if (flags.fPostHooks) {
            return Mode::PostHooks;
        }
    }
    return Mode::UpdateRun;
}

// -a only verifies and -p only writes its own verdict file; every other
// mode may change the appliance.
bool NeedsRunLock(Mode mode)
{
    return mode != Mode::CheckRecoverPatch && mode != Mode::SoftCheck;
}

void DecideInstallerEnv()
{
    if (access("/initrd", F_OK) != 0) {
        gfInstallerEnv = 1;
    }
}

void DisableNcq()
{
    if (gfInstallerEnv && access(kDisableNcqScript, F_OK) == 0) {
        int status = system(kDisableNcqScript);
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            UPDT_LOG("Disable NCQ done");
        }
    }
}

}  // namespace

bool UPDTStart(int argc, char **argv, UPDT_RUN_FLAGS *pFlags, int *pExit)
{
    pFlags->fUsbBoot = VELAManutilIsUsbBoot();
    gfEmmcBoot = VELAConfSupportCheck("support_emmc_boot");
    UPDT_LOG("Start of the updater...");
    CopyCut(gszLanguage, kDefaultLanguage);
    CopyCut(gszVolume, kDefaultVolume);

    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        if (ApplyOption(option, argv, pFlags, pExit)) {
            return true;
        }
    }
    // The environment picks the mode, and the mode whether the lock is
    // needed.
    DecideInstallerEnv();
    if (!NeedsRunLock(ChooseMode(*pFlags))) {
        LogStartUnlessAnUpdaterRuns();
    } else if (UPDTTakeRunLock() == UPDT_RESULT_OK) {
        UPDTLog(kStartLine);
    } else {
        *pExit = UPDT_RESULT_BUSY;
        return true;
    }
    // Only once the lock is held, where it is needed: the script changes
    // the disks.
    DisableNcq();
    return false;
}

int UPDTDispatch(int argc, char **argv, UPDT_RUN_FLAGS *pFlags)
{
    switch (ChooseMode(*pFlags)) {
    case Mode::CheckDiskSystem:
        return UPDTCheckDiskSystem();
    case Mode::CheckRecoverPatch:
        return UPDTCheckRecoverPatch(pFlags->szRecoverRoot);
    case Mode::SoftCheck:
        return UPDTSoftCheck();
    case Mode::PreHooks:
        return UPDTRunHooks(1);
    case Mode::PostHooks:
        return UPDTRunHooks(0);
    case Mode::UpdateRun:
        break;
    }
    return UPDTRunUpdate(argc, argv, pFlags);
}
