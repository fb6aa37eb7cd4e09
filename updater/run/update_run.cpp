#include "updater/run/update_run.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc_file.h"
#include "updater/checks/analysis.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/flash/flash_phase.h"
#include "updater/post/post_action.h"
#include "updater/post/system_archive.h"
#include "updater/run/pending_backups.h"
#include "updater/run/run_end.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kDefaultPatchDir[] = "%s/upd@te";
constexpr const char kNoFlashUpdate[] = "noflashupdate";
constexpr const char kUniqueKey[] = "unique";
constexpr size_t kCbUnique = 129;
// A regular file that its owner may read: the type bits and S_IRUSR.
constexpr mode_t kReadableFileMask = 0xF100;
constexpr mode_t kReadableFileBits = 0x8100;

// gszPatchDir/szName; empty when it does not fit a path.
std::string PatchDirFile(const char *szName)
{
    std::string path = std::string(gszPatchDir) + "/" + szName;
    return path.size() < PATH_MAX ? path : std::string();
}

// The directory part of the program's path, or "%s/upd@te" below the
// volume for a bare name. The whole directory or nothing: a cut path would
// name another directory.
bool SetPatchDirFromProgram(std::string_view program)
{
    const size_t slash = program.rfind('/');
    int cch = 0;
    if (slash == std::string_view::npos) {
        cch = snprintf(gszPatchDir, sizeof(gszPatchDir), kDefaultPatchDir, gszVolume);
    } else {
        // "/updater" leaves "", which is never entered: "/" as the package
        // directory would hand the whole root to the post-action.
        const std::string_view dir = program.substr(0, slash);
        cch = snprintf(gszPatchDir, sizeof(gszPatchDir), "%.*s", int(dir.size()), dir.data());
    }
    if (cch < 0 || size_t(cch) >= sizeof(gszPatchDir)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

UPDT_RUN_END Prepare(UPDT_RUN *pRun, const char *szProgram)
{
    pRun->startDir.reset(open(".", O_RDONLY | O_CLOEXEC));
    if (!pRun->startDir.valid()) {
        UPDT_LOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return UPDTFail(pRun, UPDT_RESULT_START_DIR, UPDT_RUN_END::Report);
    }
    if (!SetPatchDirFromProgram(szProgram) || chdir(gszPatchDir) != 0) {
        UPDT_LOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return UPDTFail(pRun, UPDT_RESULT_PATCH_DIR);
    }
    // From here on the package's files are named relative to the working
    // directory or built on its absolute name.
    if (getcwd(gszPatchDir, sizeof(gszPatchDir)) == nullptr) {
        UPDT_LOG("fail to get the package directory, errno = %d, %s", errno, strerror(errno));
        return UPDTFail(pRun, UPDT_RESULT_PATCH_DIR);
    }
    return UPDT_RUN_END::Success;
}

bool IsReadableVersionFile(const std::string &path)
{
    struct stat st = {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 && st.st_size > 0 &&
           (st.st_mode & kReadableFileMask) == kReadableFileBits;
}

bool SmallUpdateUniqueMatches()
{
    SYS_VERSION_INFO sys = {};
    int sysResult = 0;
    if (UPDTGetSysVersion("/", &sys, &sysResult) < 0) {
        return false;
    }
    const std::string path = PatchDirFile(kPatchVersionFile);
    if (!IsReadableVersionFile(path)) {
        UPDT_LOG("the file [%s] is not exist", path.c_str());
        return false;
    }
    char szUnique[kCbUnique] = {};
    if (VLIBCFileGetKeyValue(path.c_str(), kUniqueKey, szUnique, sizeof(szUnique), 0) < 1) {
        UPDT_LOG("Fail to Read Patch Unique");
        return false;
    }
    return UPDTUniqueMatches(sys.unique, szUnique);
}

}  // namespace

int UPDTCheckUnique()
{
    if (!SmallUpdateUniqueMatches()) {
        UPDT_LOG("fail to analyze smallupdate Unique");
        return UPDT_RESULT_UNIQUE;
    }
    return UPDT_RESULT_OK;
}

namespace {

UPDT_RUN_END Analyze(UPDT_RUN *pRun)
{
    if (pRun->pFlags->fSmallUpdate) {
        const auto result = static_cast<UPDT_RESULT>(UPDTCheckUnique());
        return result == UPDT_RESULT_OK ? UPDT_RUN_END::Success : UPDTFail(pRun, result);
    }
    if (gfGroupUpdate) {
        return UPDT_RUN_END::Success;
    }
    const auto result = static_cast<UPDT_RESULT>(UPDTAnalyze(gfInstallerEnv, &pRun->patch));
    if (result != UPDT_RESULT_OK) {
        UPDT_LOG("fail to analyze, error = %d, %s", result, strerror(errno));
        return UPDTFail(pRun, result);
    }
    return UPDT_RUN_END::Success;
}

// The post-action places the system archive on the volume: a volume that is
// no directory (a mistyped -v) is found before the first change, not once
// the flash has been written and must be rolled back. A group update and a
// small update place nothing there; the boot images' backup that a small
// update keeps on the volume of a USB boot device or an eMMC model is
// refused with the backups, also before the first change.
UPDT_RUN_END CheckVolume(UPDT_RUN *pRun)
{
    if (gfGroupUpdate || pRun->pFlags->fSmallUpdate) {
        return UPDT_RUN_END::Success;
    }
    struct stat st;
    const bool fFound = stat(gszVolume, &st) == 0;
    if (fFound && S_ISDIR(st.st_mode)) {
        return UPDT_RUN_END::Success;
    }
    const int error = fFound ? ENOTDIR : errno;
    UPDT_LOG("volume [%s] cannot take the system archive: (%d) %s", gszVolume, error, strerror(error));
    UPDTTellWhyNotStarted(fFound ? kVolumeNotADirectoryText : kVolumeMissingText, gszVolume);
    return UPDTFail(pRun, UPDT_RESULT_NO_VOLUME);
}

// What the post-action will place is checked before the first change, not
// found bad after the flash was written, and the records its moves need
// are written then.
UPDT_RUN_END CheckPlacedArchives(UPDT_RUN *pRun)
{
    if (gfGroupUpdate || pRun->pFlags->fSmallUpdate) {
        return UPDT_RUN_END::Success;
    }
    if (!UPDTCheckPlacedArchives()) {
        return UPDTFail(pRun, UPDT_RESULT_ARCHIVE_DAMAGED);
    }
    if (!UPDTRecordMovesAhead(pRun->pFlags->fExtract)) {
        return UPDTFail(pRun, UPDT_RESULT_NO_ROOM_FOR_RECORDS);
    }
    return UPDT_RUN_END::Success;
}

bool FlashUpdateSkipped()
{
    const std::string path = PatchDirFile(kNoFlashUpdate);
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

UPDT_RUN_END PostAction(UPDT_RUN *pRun)
{
    pRun->phase = UPDT_PHASE_POST;
    // The recovery patch in place may go aside in this phase.
    pRun->fPatchAside = !gfGroupUpdate && !pRun->pFlags->fSmallUpdate;
    const UPDT_RESULT result = UPDTPostAction(&pRun->patch, pRun->pFlags);
    return result == UPDT_RESULT_OK ? UPDT_RUN_END::Success : UPDTFail(pRun, result, UPDT_RUN_END::Rollback);
}

// The flash phase, with what a run that did not finish left taken over
// before its first change.
UPDT_RUN_END FlashPhase(UPDT_RUN *pRun)
{
    UPDT_RUN_END way = UPDTFlashPhaseStart(pRun);
    if (way == UPDT_RUN_END::Success) {
        way = UPDTTakeOverPendingBackups(pRun);
    }
    return way == UPDT_RUN_END::Success ? UPDTFlashPhaseBranches(pRun) : way;
}

// Every phase in turn, up to the first that fails.
UPDT_RUN_END RunPhases(UPDT_RUN *pRun, const char *szProgram)
{
    UPDT_RUN_END way = Prepare(pRun, szProgram);
    if (way == UPDT_RUN_END::Success) {
        way = Analyze(pRun);
    }
    if (way == UPDT_RUN_END::Success) {
        way = CheckVolume(pRun);
    }
    if (way == UPDT_RUN_END::Success) {
        way = CheckPlacedArchives(pRun);
    }
    if (way != UPDT_RUN_END::Success) {
        return way;
    }
    if (FlashUpdateSkipped()) {
        UPDT_LOG("==== Skip flash update ====");
        pRun->fFlashSkipped = 1;
        way = UPDTEndPendingBackupsFirst(pRun);
    } else {
        way = FlashPhase(pRun);
    }
    return way == UPDT_RUN_END::Success ? PostAction(pRun) : way;
}

}  // namespace

UPDT_RESULT UPDTRunUpdate(int argc, char **argv, UPDT_RUN_FLAGS *pFlags)
{
    // The run holds the lock: a message of an earlier run (a refusal
    // above all, which names what to do) would read as this run's.
    UPDTClearMessage();
    UPDT_RUN run;
    run.pFlags = pFlags;
    const char *szProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const UPDT_RUN_END way = RunPhases(&run, szProgram);
    return UPDTEndRun(&run, way);
}
