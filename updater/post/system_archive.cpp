// The system archive "hda1.tgz" placed on the volume, moved or extracted,
// with its line in the volume's "checksum.vela", and the side archives.
#include "updater/post/system_archive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_proc.h"
#include "system/vela_system.h"
#include "updater/common/backup_mark.h"
#include "updater/common/durable.h"
#include "updater/common/exec_util.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/package_moves.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/common/shell.h"
#include "updater/post/checksum_lines.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr int kProgressSideArchives = 70;
constexpr int kProgressMax = 100;
// The extraction's share of the phase.
constexpr double kExtractionFactor = 0.7;

constexpr const char kMv[] = "/bin/mv";
constexpr const char kCp[] = "/bin/cp";
// A copy on its way to the volume, beside its place there.
constexpr const char kCopySuffix[] = ".new";
constexpr const char kXz[] = "/usr/bin/xz";
constexpr const char kArchive[] = "hda1.tgz";
constexpr const char kMovedArchive[] = "VelaUpgrade.tar.gz";
constexpr const char kExtractedArchive[] = "VelaUpgrade.tar";

// Room the volume keeps beside the extracted sizes, in KiB.
constexpr int64_t kExtractReserveKiB = 10240;
// The decompressed archive is created as the shell would create it.
constexpr mode_t kTargetMode = 0666;
// The decompression keeps the updater's preparation of exec children but
// for its standard output, which is the target.
constexpr uint32_t kXzFlags = PROC_FLAGS_UPDATER & ~PROC_FLAG_NULL_STDIO;

struct SIDE_ARCHIVE {
    const char *szName;    // in the package directory
    const char *szPlaced;  // on the volume
    bool fDirectory;
};
constexpr SIDE_ARCHIVE kSideArchives[] = {
    {"packages", "VelaUpgradePackages", true},
    {"indexdb.txz", "VelaUpgradeIndexdb.txz", false},
    {"velahdpack_img.txz", "VelaUpgradeVelahdpackImg.txz", false},
};

// A copy of szSource placed at szTarget whole or not at all, durably: made
// beside its place, synced (each file and directory of it, errors seen),
// renamed onto it and the volume's directory synced. Whatever stops the
// run, a power cut included, the volume then holds the whole item at its
// name or nothing there. With szRecorded, the package's name of a move
// that is recorded, the copy is added to the record before it takes its
// name, which keeps its inode: from then on the record knows what stands
// there. *pfKnown tells whether it does; the package must keep its own
// otherwise.
bool PlaceCopy(const char *szSource, const char *szTarget, const char *szRecorded = nullptr,
               bool *pfKnown = nullptr)
{
    UPDTPath szCopy;
    if (!UPDTFormatPath(szCopy, "%s%s", szTarget, kCopySuffix) || !UPDTClearName(szCopy)) {
        return false;
    }
    const bool fCopied = UPDTRunProgram(kCp, "-a", "--", szSource, szCopy) == 0 && UPDTSyncPath(szCopy);
    const bool fKnown = fCopied && szRecorded != nullptr && UPDTRecordPlaced(szRecorded, szCopy);
    if (!fCopied || rename(szCopy, szTarget) != 0 || !UPDTSyncDir(gszVolume)) {
        UPDT_LOG("copy %s to %s fail [%m]", szSource, szTarget);
        (void)UPDTClearName(szCopy);
        (void)UPDTClearName(szTarget);
        return false;
    }
    if (pfKnown != nullptr) {
        *pfKnown = fKnown;
    }
    return true;
}

// Moves the package's szName (at szSource) to szTarget; the move is
// recorded before it is made (package_moves.h). A name left on the volume
// by an earlier run, or planted there, goes first: a directory at the
// target would take the moved item inside it, a link would take it
// elsewhere. The name itself is removed, never what a link points to.
//
// Where no rename reaches the volume (another file system, or another
// mount of the same one, which shows the same device), mv would copy and
// then remove the package's item, and nothing would make the copy reach
// the disk first: a power cut could leave the item in neither place, a run
// stopped while mv removes a tree the package part of it. So the copy is
// placed whole and durably first; only then is the package's taken out.
// Without a record that holds, the package keeps its own: the item is only
// copied.
bool MoveOut(const char *szName, const char *szSource, const char *szTarget)
{
    if (!UPDTClearName(szTarget)) {
        return false;
    }
    if (!UPDTRecordMove(szName, szSource)) {
        UPDT_LOG("no record of %s holds in the package: it is copied to %s, the package keeps it", szName, szTarget);
        return PlaceCopy(szSource, szTarget);
    }
    if (rename(szSource, szTarget) == 0) {
        // The volume first: a cut between the two leaves the item named in
        // both places, never in neither. A move the disks did not take is
        // no move: the item goes back into the package.
        if (!UPDTSyncDir(gszVolume) || !UPDTSyncDir(gszPatchDir)) {
            UPDT_LOG("fail to sync %s and %s [%m]", gszVolume, gszPatchDir);
            if (rename(szTarget, szSource) != 0) {
                UPDT_LOG("fail to put %s back as %s [%m]", szTarget, szSource);
            } else if (!UPDTSyncDir(gszPatchDir)) {
                UPDT_LOG("fail to sync %s [%m]", gszPatchDir);
            }
            return false;
        }
        (void)UPDTRecordPlaced(szName, szTarget);
        return true;
    }
    if (errno != EXDEV) {
        UPDT_LOG("move %s to %s fail [%m]", szSource, szTarget);
        return false;
    }
    bool fKnown = false;
    if (!PlaceCopy(szSource, szTarget, szName, &fKnown)) {
        return false;
    }
    // Placed whole: the package giving up its own is no longer part of
    // placing the item.
    if (fKnown) {
        (void)UPDTRemoveMovedSource(szName, szSource);
    }
    return true;
}

// The sizes come from the package: a sum that overflows must not wrap
// into a small need.
int64_t AddSaturating(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

int64_t ExtractedNeedKiB(const PATCH_VERSION_INFO &info)
{
    int64_t need = 0;
    for (int64_t size : {info.extractsize, info.packageextractsize, info.indexdbextractsize,
                         info.velahdpackimgextractsize}) {
        need = AddSaturating(need, size);
    }
    return need;
}

bool ShouldExtract(const PATCH_VERSION_INFO &info, int fExtract)
{
    if (fExtract) {
        return true;
    }
    int64_t need = ExtractedNeedKiB(info);
    if (need < 1) {
        UPDT_LOG("Bad parameters %lld", static_cast<long long>(need));
        return false;
    }
    struct statfs fs;
    if (statfs(gszVolume, &fs) != 0) {
        UPDT_LOG("Failed to statfs %s [%m]", gszVolume);
        return false;
    }
    unsigned long long freeKiB = static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize / 1024;
    unsigned long long requireKiB = static_cast<unsigned long long>(need) + kExtractReserveKiB;
    if (requireKiB > freeKiB) {
        UPDT_LOG("Require %llu KB > free space %llu KB", requireKiB, freeKiB);
        return false;
    }
    return true;
}

// The line goes first: once moved, the archive is no longer in the package,
// and a run that ended right after the move would leave the next one
// nothing to place and so no line. The moved archive has the same bytes,
// so the line made here holds for it.
bool MoveArchive(const char *szSource, UPDTPath &szPlaced)
{
    if (!UPDTFormatPath(szPlaced, "%s/%s", gszVolume, kMovedArchive)) {
        return false;
    }
    if (!UPDTWriteArchiveLine(szSource, szPlaced)) {
        UPDT_LOG("Failed to write checksum of %s under %s", szPlaced, gszVolume);
        return false;
    }
    UPDT_LOG("Move hda1.tgz to %s", kMovedArchive);
    if (!MoveOut(kArchive, szSource, szPlaced)) {
        UPDT_LOG("UPDTExecute(%s) fail.", UPDTCommandText(kMv, "-f", "--", szSource, szPlaced).c_str());
        return false;
    }
    return true;
}

bool ExtractArchive(const PATCH_VERSION_INFO &info, const char *szSource, UPDTPath &szPlaced)
{
    if (!UPDTFormatPath(szPlaced, "%s/%s", gszVolume, kExtractedArchive)) {
        return false;
    }
    return UPDTExtractSystemArchive(szSource, szPlaced, info.extractsize) == 0;
}

bool PlaceArchive(const PATCH_VERSION_INFO &info, int fExtract, const char *szSource)
{
    UPDTPath szPlaced;
    if (!ShouldExtract(info, fExtract)) {
        return MoveArchive(szSource, szPlaced);
    }
    // The package keeps the archive it extracts: a run that ends before
    // the line is written leaves it for the next run to place again.
    if (!ExtractArchive(info, szSource, szPlaced)) {
        return false;
    }
    if (UPDTWriteArchiveChecksum(szPlaced) != 0) {
        UPDT_LOG("Failed to write checksum of %s under %s", szPlaced, gszVolume);
        return false;
    }
    return true;
}

void MoveSideArchive(const SIDE_ARCHIVE &item)
{
    UPDTPath szSource;
    UPDTPath szTarget;
    if (!UPDTFormatPath(szSource, "%s/%s", gszPatchDir, item.szName)) {
        return;
    }
    const UPDT_PACKAGE_FILE state = item.fDirectory ? UPDTCheckPackageDir(szSource) : UPDTCheckPackageFile(szSource);
    if (state == UPDT_PACKAGE_FILE::Absent) {
        return;
    }
    if (state == UPDT_PACKAGE_FILE::Refused || !UPDTFormatPath(szTarget, "%s/%s", gszVolume, item.szPlaced) ||
        !MoveOut(item.szName, szSource, szTarget)) {
        UPDT_LOG("mv %s to %s/%s fail.", item.szName, gszVolume, item.szPlaced);
    }
}

// --- extraction ---

// SIGCHLD stays blocked while the extraction runs, so that the wait of a
// second between two progress records ends as soon as the child ends.
class ChildEndSignal {
public:
    ChildEndSignal()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGCHLD);
        fBlocked_ = sigprocmask(SIG_BLOCK, &set_, &old_) == 0;
    }
    ~ChildEndSignal() { Restore(); }
    ChildEndSignal(const ChildEndSignal &) = delete;
    ChildEndSignal &operator=(const ChildEndSignal &) = delete;

    void Restore() const
    {
        if (fBlocked_) {
            sigprocmask(SIG_SETMASK, &old_, nullptr);
        }
    }
    void WaitOneSecond() const
    {
        struct timespec second = {1, 0};
        if (!fBlocked_) {
            nanosleep(&second, nullptr);
            return;
        }
        sigtimedwait(&set_, nullptr, &second);
    }

private:
    sigset_t set_;
    sigset_t old_;
    bool fBlocked_ = false;
};

// A target left by an earlier run, or a link planted at its name, is
// replaced, never written through.
vela::UniqueFd CreateTarget(const char *szTarget)
{
    if (!UPDTClearName(szTarget)) {
        return vela::UniqueFd();
    }
    vela::UniqueFd fd(open(szTarget, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTargetMode));
    if (!fd.valid()) {
        UPDT_LOG("failed to create %s [%m]", szTarget);
    }
    return fd;
}

[[noreturn]] void RunExtractionChild(int fdTarget, const char *szSource, const std::string &command)
{
    if (dup2(fdTarget, STDOUT_FILENO) < 0 ||
        VLIBCProcExecl(kXz, kXzFlags, "-cd", "--", szSource, static_cast<const char *>(nullptr)) != 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
        _exit(1);
    }
    _exit(0);
}

int ExtractionPercent(int64_t cbTarget, int64_t extractSizeKiB)
{
    // A package without the size gives no measure of the way done.
    if (extractSizeKiB <= 0) {
        return 0;
    }
    const int64_t percent = (cbTarget / 1024) * 100 / extractSizeKiB;
    // The share is taken of the whole percentage and truncated once more:
    // 90 shows as 62, as 90 * 0.7 does in floating point.
    const int64_t shown = static_cast<int64_t>(static_cast<double>(percent) * kExtractionFactor);
    return static_cast<int>(std::min<int64_t>(shown, kProgressMax));
}

void PublishExtraction(const char *szTarget, int64_t extractSizeKiB, int64_t &cbTarget)
{
    struct stat st;
    if (stat(szTarget, &st) == 0) {
        cbTarget = st.st_size;
    } else if (errno != ENOENT) {
        UPDT_LOG("failed to stat %s, err=%m", szTarget);
    }
    (void)UPDTSetProgress(UPDT_PHASE_POST, ExtractionPercent(cbTarget, extractSizeKiB));
}

// Only a child that exited with 0 extracted the whole archive.
bool JudgeExtraction(int status)
{
    if (WIFSIGNALED(status)) {
        UPDT_LOG("decompression of %s ended by signal %d", kArchive, WTERMSIG(status));
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WaitForExtraction(pid_t pid, const ChildEndSignal &childEnd, const char *szTarget, int64_t extractSizeKiB)
{
    int64_t cbTarget = 0;
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return JudgeExtraction(status);
        }
        if (ended < 0 && errno != EINTR) {
            UPDT_LOG("failed to wait for the decompression of %s [%m]", kArchive);
            return false;
        }
        PublishExtraction(szTarget, extractSizeKiB, cbTarget);
        childEnd.WaitOneSecond();
    }
}

// --- check before the run ---

// An archive that the post-action will place, as the package holds it:
// anything but a regular file (a link, a directory, a FIFO) is refused as
// damaged before the first change, the package not being as it was made,
// rather than found once the flash was written; a regular file must match
// its line in the package's list, where there is a list (szList).
bool ArchiveVerifies(const char *szName, const char *szList)
{
    UPDTPath szPath;
    if (!UPDTFormatPath(szPath, "%s/%s", gszPatchDir, szName)) {
        return false;
    }
    switch (UPDTCheckPackageFile(szPath)) {
    case UPDT_PACKAGE_FILE::Absent:
        return true;
    case UPDT_PACKAGE_FILE::Refused:
        UPDTTellWhyNotStarted(kPackageFileDamagedText, szName);
        return false;
    case UPDT_PACKAGE_FILE::Regular:
        break;
    }
    if (szList == nullptr) {
        return true;
    }
    CHECKSUM_NAME_RESULT result;
    const int err = VELAChecksumFileVerifyName(gszPatchDir, szName, &result);
    if (err != 0) {
        if (result.fault == CHECKSUM_FAULT_CHECK) {
            UPDT_LOG("archive [%s] could not be checked against [%s]: 0x%04X", szPath, szList, err);
        } else {
            UPDT_LOG("archive [%s] does not verify against [%s]: 0x%04X", szPath, szList, err);
        }
        UPDTTellPackageFileRefused(szName, result);
        return false;
    }
    return true;
}

// An item that a run of this package moved to the volume and that is
// neither back in the package nor on the volume as it was moved cannot be
// placed again: the package is refused rather than placed without it. An
// item found whole in one place needs nothing that a stopped run left on
// its way in "m@ved".
bool MovedItemFound(const char *szName, const char *szPlaced)
{
    UPDTPath szSource;
    UPDTPath szTarget;
    if (!UPDTFormatPath(szSource, "%s/%s", gszPatchDir, szName) ||
        !UPDTFormatPath(szTarget, "%s/%s", gszVolume, szPlaced)) {
        return false;
    }
    struct stat st;
    if (lstat(szSource, &st) == 0 || errno != ENOENT || !UPDTMoveRecorded(szName) ||
        UPDTIsMovedOut(szName, szTarget)) {
        UPDTClearMovedLeftovers(szName);
        return true;
    }
    UPDT_LOG("[%s] of the package is missing: a run of this package moved it to %s, which no longer holds it",
             szName, szTarget);
    UPDTTellWhyNotStarted(kPackageFileMissingText, szName);
    return false;
}

bool PackageHoldsWhatItMoved()
{
    if (!MovedItemFound(kArchive, kMovedArchive)) {
        return false;
    }
    for (const SIDE_ARCHIVE &item : kSideArchives) {
        if (!MovedItemFound(item.szName, item.szPlaced)) {
            return false;
        }
    }
    return true;
}

// The record of the package's szName, written before the first change as
// its move would write it. False, the user told, only when the package's
// file system has no room for it: an item whose record cannot be written
// otherwise (a read-only medium) is copied at its move, as then.
bool RecordAhead(const char *szName, bool fDirectory)
{
    UPDTPath szSource;
    if (!UPDTFormatPath(szSource, "%s/%s", gszPatchDir, szName)) {
        return true;
    }
    const UPDT_PACKAGE_FILE state = fDirectory ? UPDTCheckPackageDir(szSource) : UPDTCheckPackageFile(szSource);
    if (state != UPDT_PACKAGE_FILE::Regular || UPDTRecordMove(szName, szSource) ||
        (errno != ENOSPC && errno != EDQUOT)) {
        return true;
    }
    UPDT_LOG("no room in %s for the record of the move of %s", gszPatchDir, szName);
    UPDTTellWhyNotStarted(kPackageNoRoomText, gszPatchDir);
    return false;
}

}  // namespace

bool UPDTCheckPlacedArchives()
{
    if (!PackageHoldsWhatItMoved()) {
        return false;
    }
    UPDTPath szList;
    if (!UPDTFormatPath(szList, "%s/%s", gszPatchDir, SZ_CHECKSUM_FILE)) {
        return false;
    }
    struct stat st;
    const char *szListed = lstat(szList, &st) != 0 && errno == ENOENT ? nullptr : szList;
    if (!ArchiveVerifies(kArchive, szListed)) {
        return false;
    }
    for (const SIDE_ARCHIVE &item : kSideArchives) {
        if (!item.fDirectory && !ArchiveVerifies(item.szName, szListed)) {
            return false;
        }
    }
    return true;
}

bool UPDTRecordMovesAhead(int fExtract)
{
    if (!fExtract && !RecordAhead(kArchive, false)) {
        return false;
    }
    for (const SIDE_ARCHIVE &item : kSideArchives) {
        if (!RecordAhead(item.szName, item.fDirectory)) {
            return false;
        }
    }
    return true;
}

int UPDTExtractSystemArchive(const char *szSource, const char *szTarget, int64_t extractSize)
{
    if (szSource == nullptr || szTarget == nullptr) {
        return -1;
    }
    UPDT_LOG("Decompress hda1.tgz to VelaUpgrade.tar");
    const std::string command = std::string(kXz) + " -cd " + szSource + " > " + szTarget;
    vela::UniqueFd target = CreateTarget(szTarget);
    if (!target.valid()) {
        UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    ChildEndSignal childEnd;
    pid_t pid = VLIBCProcForkCloseIo();
    if (pid < 0) {
        UPDT_LOG("VLIBCProcFork fail[0x%04X %s:%d]", VLIBC_ERR_ARGS);
        return -1;
    }
    if (pid == 0) {
        childEnd.Restore();
        RunExtractionChild(target.get(), szSource, command);
    }
    target.reset();
    if (!WaitForExtraction(pid, childEnd, szTarget, extractSize)) {
        return -1;
    }
    // Its line vouches for it once written: the archive is on the disk
    // before, or the extraction has failed.
    return UPDTSyncPath(szTarget) ? 0 : -1;
}

int UPDTPlaceSystemArchive(const PATCH_VERSION_INFO *pInfo, int fExtract)
{
    if (pInfo == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    UPDTPath szSource;
    UPDT_PACKAGE_FILE archive = UPDT_PACKAGE_FILE::Refused;
    if (UPDTFormatPath(szSource, "%s/%s", gszPatchDir, kArchive)) {
        archive = UPDTCheckPackageFile(szSource);
    }
    if (archive == UPDT_PACKAGE_FILE::Refused ||
        (archive == UPDT_PACKAGE_FILE::Regular && !PlaceArchive(*pInfo, fExtract, szSource))) {
        UPDTRemoveUpgradeFiles();
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return -1;
    }
    (void)UPDTSetProgress(UPDT_PHASE_POST, kProgressSideArchives);
    for (const SIDE_ARCHIVE &item : kSideArchives) {
        MoveSideArchive(item);
    }
    return 0;
}
