#include "updater/bootimg/boot_images.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "boot/vela_boot.h"
#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "system/vela_system.h"
#include "updater/common/backup_mark.h"
#include "updater/common/durable.h"
#include "updater/common/exec_util.h"
#include "updater/common/file_read.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/common/version.h"
#include "updater/common/work_file.h"
#include "updater/post/checksum_lines.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kCp[] = "/bin/cp";
constexpr const char kMkdir[] = "/bin/mkdir";
constexpr const char kRm[] = "/bin/rm";
constexpr mode_t kTmpListMode = 0644;
// Written into the backup directory once every image is saved and synced
// (updater/common/backup_mark.h): the names it covers, each saved or known
// to be absent from the partition.
constexpr const char kBackupMark[] = ".package";
constexpr size_t kCbCompareChunk = 64 * 1024;
// Copies of an image made into the backup until one reads back as the
// partition's file: a read of either may go wrong once.
constexpr int kBackupAttempts = 3;
// The file the partition's test write makes and removes again.
constexpr const char kWriteTestName[] = ".write@test";
constexpr size_t kCbWriteTest = 4096;

using Path = UPDTPath;

int32_t AllocatedSize(const struct stat &st)
{
    long long cb = static_cast<long long>(st.st_blocks) * 512;
    return cb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cb);
}

bool NeedsUpdate(const PATCH_INFO &row)
{
    return row.fneedupdate == 1;
}

// An optional image the package lacks keeps the partition's file; its size
// still counts.
bool SizeKeptImage(PATCH_INFO &row)
{
    Path szPath;
    if (!UPDTFormatPath(szPath, "%s/%s", SZ_BOOT_MOUNT_POINT, row.part)) {
        return false;
    }
    struct stat st;
    if (stat(szPath, &st) != 0) {
        if (errno == ENOENT) {
            row.datalen = 0;
            return true;
        }
        UPDT_LOG("Failed to stat file %s", szPath);
        return false;
    }
    row.datalen = AllocatedSize(st);
    return true;
}

bool InitRow(PATCH_INFO &row)
{
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    const vela::UniqueFd image = UPDTOpenPackageFile(row.file, &state);
    if (state == UPDT_PACKAGE_FILE::Refused) {
        return false;
    }
    if (state == UPDT_PACKAGE_FILE::Absent) {
        row.fneedupdate = 0;
        if (row.required) {
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return false;
        }
        return SizeKeptImage(row);
    }
    struct stat st;
    if (fstat(image.get(), &st) != 0) {
        // Name and line in the text as well: see log.h.
        syslog(LOG_ERR, "%s(%d): failed to stat file %s", "VELABootInitPatch", __LINE__, row.file);
        return false;
    }
    row.fneedupdate = 1;
    row.datalen = AllocatedSize(st);
    return true;
}

// Removes whatever stands at szTarget in the backup, so that the copy
// makes a file of its own there: never one written through a link, a hard
// link to another file, or a FIFO that would hold the copy forever.
bool ClearTarget(const char *szTarget)
{
    struct stat st;
    if (lstat(szTarget, &st) != 0) {
        return errno == ENOENT;
    }
    const bool fRemoved =
        S_ISDIR(st.st_mode) ? UPDTRunProgram(kRm, "-rf", "--", szTarget) == 0 : unlink(szTarget) == 0;
    if (!fRemoved) {
        UPDT_LOG("failed to remove %s [%m]", szTarget);
    }
    return fRemoved;
}

// Whether the two files hold the same bytes as their devices hold them:
// what the cache holds of them is dropped first (what was written to
// either, the caller has synced), so a write that a device refused after
// its cache took it, or a read that went wrong once, does not pass.
bool SameOnDevice(const char *szA, const char *szB)
{
    vela::UniqueFd a(open(szA, O_RDONLY | O_CLOEXEC));
    vela::UniqueFd b(open(szB, O_RDONLY | O_CLOEXEC));
    struct stat stA;
    struct stat stB;
    if (!a.valid() || !b.valid() || fstat(a.get(), &stA) != 0 || fstat(b.get(), &stB) != 0 ||
        stA.st_size != stB.st_size) {
        return false;
    }
    (void)posix_fadvise(a.get(), 0, 0, POSIX_FADV_DONTNEED);
    (void)posix_fadvise(b.get(), 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> chunkA(kCbCompareChunk);
    std::vector<char> chunkB(kCbCompareChunk);
    for (;;) {
        ssize_t cbA = UPDTReadFull(a.get(), chunkA.data(), chunkA.size());
        ssize_t cbB = UPDTReadFull(b.get(), chunkB.data(), chunkB.size());
        if (cbA < 0 || cbA != cbB || memcmp(chunkA.data(), chunkB.data(), size_t(cbA)) != 0) {
            return false;
        }
        if (cbA == 0) {
            return true;
        }
    }
}

// Saves szName of the partition into the backup: File when its copy was
// synced and reads back as the partition's file, None when the partition
// has no such file; false when it could not be saved.
bool SaveFile(const char *szName, const char *szBackupDir, UPDT_MARK_ENTRY::Kind *pKind)
{
    Path szSource;
    Path szTarget;
    if (!UPDTFormatPath(szSource, "%s/%s", SZ_BOOT_MOUNT_POINT, szName) ||
        !UPDTFormatPath(szTarget, "%s/%s", szBackupDir, szName) || !ClearTarget(szTarget)) {
        return false;
    }
    struct stat st;
    if (lstat(szSource, &st) != 0 && errno == ENOENT) {
        // The image may not exist on the partition yet. Nothing to lose:
        // the restore removes an image the backup has none of.
        UPDT_LOG_DEBUG("no %s on the boot partition to back up", szName);
        *pKind = UPDT_MARK_ENTRY::Kind::None;
        return true;
    }
    for (int attempt = 0; attempt < kBackupAttempts; ++attempt) {
        if (UPDTRunProgram(kCp, "-f", "--", szSource, szTarget) != 0 || !UPDTSyncPath(szTarget)) {
            break;
        }
        if (SameOnDevice(szSource, szTarget)) {
            *pKind = UPDT_MARK_ENTRY::Kind::File;
            return true;
        }
        UPDT_LOG("the copy of %s in %s differs from it", szSource, szBackupDir);
    }
    UPDT_LOG("fail to backup images. %s", UPDTCommandText(kCp, "-f", "--", szSource, szTarget).c_str());
    return false;
}

// Saves szName and adds it to what the mark will cover.
bool SaveEntry(const char *szName, const char *szBackupDir, UPDT_BACKUP_MARK &mark)
{
    UPDT_MARK_ENTRY entry;
    entry.name = szName;
    if (!SaveFile(szName, szBackupDir, &entry.kind)) {
        return false;
    }
    mark.entries.push_back(entry);
    return true;
}

bool GatherChecksum(const PATCH_INFO &row, int fdList)
{
    std::string what = std::string(SZ_CHECKSUM_FILE) + ": " + row.part;
    if (UPDTAppendChecksumLines(".", row.part, fdList) <= 0) {
        UPDT_LOG("Fail to get checksum. [%s]", what.c_str());
        return false;
    }
    UPDT_LOG("checksum generated by [%s]", what.c_str());
    return true;
}

bool InstallImage(const PATCH_INFO &row)
{
    Path szTarget;
    if (!UPDTFormatPath(szTarget, "%s/%s", SZ_BOOT_MOUNT_POINT, row.part)) {
        return false;
    }
    UPDT_LOG("file [%s] is being copied to [%s]", row.file, szTarget);
    // Checked again just before the copy gets its path: the file is the
    // package's own, a regular file, or nothing is copied.
    if (UPDTCheckPackageFile(row.file) != UPDT_PACKAGE_FILE::Regular ||
        UPDTRunProgram(kCp, "-f", "--", row.file, szTarget) != 0 || !UPDTSyncPath(szTarget)) {
        UPDT_LOG("fail to install patch.");
        return false;
    }
    UPDT_LOG("file [%s] process done.", szTarget);
    return true;
}

UPDT_RESULT ReadVersionRecords()
{
    SYS_VERSION_INFO sys = {};
    PATCH_VERSION_INFO patch = {};
    int result = -1;
    if (UPDTGetSysVersion("/", &sys, &result) < 0) {
        UPDT_LOG("Failed to get sys (/) info");
        return static_cast<UPDT_RESULT>(result);
    }
    if (UPDTGetPatchVersion(gszPatchDir, &patch, &result) < 0) {
        UPDT_LOG("Failed to get patch (%s) info", gszPatchDir);
        return static_cast<UPDT_RESULT>(result);
    }
    return UPDT_RESULT_OK;
}

bool PlaceChecksumList(const char *szTmpList)
{
    Path szTarget;
    if (!UPDTFormatPath(szTarget, "%s/%s", SZ_BOOT_MOUNT_POINT, SZ_CHECKSUM_FILE)) {
        return false;
    }
    std::string command = UPDTCommandText(kCp, "-f", "--", szTmpList, szTarget);
    int status = UPDTRunProgram(kCp, "-f", "--", szTmpList, szTarget);
    if (status != 0) {
        // The fixed -1 is part of the message: see log.h.
        UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", command.c_str(), status);
        return false;
    }
    if (!UPDTSyncPath(szTarget)) {
        return false;
    }
    UPDT_LOG("checksum file updated by [%s]", command.c_str());
    return true;
}

// Puts the saved copy of szName back, or removes the partition's file
// when nothing stood there when it was saved.
bool RestoreFile(const char *szName, const char *szBackupDir, UPDT_MARK_ENTRY::Kind kind)
{
    Path szBackup;
    Path szTarget;
    if (!UPDTFormatPath(szBackup, "%s/%s", szBackupDir, szName) ||
        !UPDTFormatPath(szTarget, "%s/%s", SZ_BOOT_MOUNT_POINT, szName)) {
        return false;
    }
    int status;
    if (kind == UPDT_MARK_ENTRY::Kind::File) {
        status = UPDTRunProgram(kCp, "-f", "--", szBackup, szTarget);
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", szBackup, szTarget, status);
    } else {
        status = UPDTRunProgram(kRm, "-f", "--", szTarget);
        UPDT_LOG("Removing file [%s], result[%d]", szTarget, status);
    }
    return status == 0;
}

// Set when the run takes over a backup that lies on another volume.
std::string gBootBackupVolume;

bool BackupDirOn(const char *szVolume, Path &szBackupDir)
{
    return UPDTFormatPath(szBackupDir, "%s/%s", szVolume, kBootBackupDir);
}

bool BackupDir(Path &szBackupDir)
{
    return BackupDirOn(UPDTBootBackupVolume(), szBackupDir);
}

// Whatever stands at the backup's name that is no directory of its own (a
// link, a file, a FIFO) is removed, never followed.
bool ClearBackupName(const char *szBackupDir)
{
    struct stat st;
    if (lstat(szBackupDir, &st) != 0 || S_ISDIR(st.st_mode)) {
        return true;
    }
    if (unlink(szBackupDir) != 0) {
        UPDT_LOG("failed to remove %s [%m]", szBackupDir);
        return false;
    }
    UPDT_LOG("removed %s, which was no directory", szBackupDir);
    return true;
}

// A backup without a complete mark holds nothing that a restore would use:
// the copies an earlier update left stay until this backup copies over
// them, but whatever in it is no regular file goes before anything is
// copied into it.
bool ClearNonRegularEntries(const char *szBackupDir)
{
    vela::UniqueFd dirFd(open(szBackupDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR *pDir = dirFd.valid() ? fdopendir(dirFd.get()) : nullptr;
    if (pDir == nullptr) {
        UPDT_LOG("failed to open %s [%m]", szBackupDir);
        return false;
    }
    const int fd = dirFd.release();
    std::unique_ptr<DIR, int (*)(DIR *)> dir(pDir, closedir);
    std::vector<std::string> odd;
    while (const struct dirent *pEntry = readdir(dir.get())) {
        struct stat st;
        const std::string name = pEntry->d_name;
        if (name != "." && name != ".." &&
            (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))) {
            odd.push_back(name);
        }
    }
    for (const std::string &name : odd) {
        Path szPath;
        if (!UPDTFormatPath(szPath, "%s/%s", szBackupDir, name.c_str()) || !ClearTarget(szPath)) {
            return false;
        }
    }
    return true;
}

// Only the boot partition's images and its list are ever saved: a mark
// that names anything else, or a copy kept as anything but a file, was not
// made by this updater, and a restore from it would write or remove names
// on the boot partition that no update touches.
bool CoversOnlyBootFiles(const UPDT_BACKUP_MARK &mark)
{
    for (const UPDT_MARK_ENTRY &entry : mark.entries) {
        const bool fBootFile = entry.name == SZ_CHECKSUM_FILE ||
                               std::any_of(std::begin(kBootPatchInfo), std::end(kBootPatchInfo),
                                           [&entry](const PATCH_INFO &row) { return entry.name == row.part; });
        if (!fBootFile || entry.kind == UPDT_MARK_ENTRY::Kind::Tree) {
            return false;
        }
    }
    return true;
}

UPDT_MARK_STATE ReadMark(const char *szBackupDir, UPDT_BACKUP_MARK *pMark)
{
    const UPDT_MARK_STATE state = UPDTReadBackupMark(szBackupDir, kBackupMark, pMark, UPDT_MARK_FILE::Own);
    return state == UPDT_MARK_STATE::Valid && !CoversOnlyBootFiles(*pMark) ? UPDT_MARK_STATE::Invalid : state;
}

// Syncs the backup, its directory and the volume's entry of it, and marks
// it complete, all at once.
bool Complete(const char *szBackupDir, const UPDT_BACKUP_MARK &mark)
{
    if (!UPDTSyncPath(szBackupDir) || !UPDTWriteBackupMark(szBackupDir, kBackupMark, mark)) {
        return false;
    }
    UPDTSetChainHolds(UPDT_MARK_COMMIT::Boot, true);
    return true;
}

// A complete backup of a run that did not finish holds the partition as
// it was before that run, whichever package it came from: it is taken
// over, never made anew. An image this run will write that it lacks was
// not touched by that run, and is saved now, before the first change.
bool TakeOverBackup(const PATCH_INFO *rgRows, int cRows, const char *szBackupDir, UPDT_BACKUP_MARK &mark)
{
    UPDT_LOG("%s of an interrupted update is complete, keeping it", kBootBackupDir);
    bool fChanged = mark.token != UPDTChainToken();
    mark.token = UPDTChainToken();
    for (int i = 0; i < cRows; ++i) {
        if (NeedsUpdate(rgRows[i]) && mark.Find(rgRows[i].part) == nullptr) {
            if (!SaveEntry(rgRows[i].part, szBackupDir, mark)) {
                return false;
            }
            fChanged = true;
        }
    }
    if (fChanged) {
        return Complete(szBackupDir, mark);
    }
    UPDTSetChainHolds(UPDT_MARK_COMMIT::Boot, true);
    return true;
}

// Reads back what the restore left of szName: the saved bytes, or no file
// when nothing stood there.
bool RestoredAsSaved(const char *szName, const char *szBackupDir, UPDT_MARK_ENTRY::Kind kind)
{
    Path szBackup;
    Path szTarget;
    if (!UPDTFormatPath(szBackup, "%s/%s", szBackupDir, szName) ||
        !UPDTFormatPath(szTarget, "%s/%s", SZ_BOOT_MOUNT_POINT, szName)) {
        return false;
    }
    struct stat st;
    if (kind != UPDT_MARK_ENTRY::Kind::File) {
        return lstat(szTarget, &st) != 0 && errno == ENOENT;
    }
    return SameOnDevice(szBackup, szTarget);
}

bool RestoreAndLog(const UPDT_MARK_ENTRY &entry, const char *szBackupDir)
{
    UPDT_LOG("Restoring [%s]", entry.name.c_str());
    if (!RestoreFile(entry.name.c_str(), szBackupDir, entry.kind)) {
        UPDT_LOG("Restore [%s] fail, remove it from velaboot", entry.name.c_str());
        return false;
    }
    return true;
}

bool CheckRestored(const UPDT_MARK_ENTRY &entry, const char *szBackupDir)
{
    if (!RestoredAsSaved(entry.name.c_str(), szBackupDir, entry.kind)) {
        UPDT_LOG("restored [%s] differs from its backup in %s", entry.name.c_str(), kBootBackupDir);
        return false;
    }
    return true;
}

enum class WRITE_TEST { Passed, NoRoom, Failed };

// Whether the synced file holds what was written as its device holds it.
bool ReadsBack(int fd, const std::vector<char> &written)
{
    std::vector<char> read(written.size());
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return pread(fd, read.data(), read.size(), 0) == ssize_t(read.size()) && read == written;
}

// Writes a file of its own into the directory, syncs it, reads it back
// from the device and removes it again; *pError is the errno of the step
// that failed.
WRITE_TEST TestWrite(int dirFd, int *pError)
{
    // A run cut off here left it.
    (void)unlinkat(dirFd, kWriteTestName, 0);
    std::vector<char> written(kCbWriteTest);
    for (size_t i = 0; i < written.size(); ++i) {
        written[i] = char(i * 7 + 1);
    }
    WRITE_TEST outcome = WRITE_TEST::Failed;
    vela::UniqueFd fd(openat(dirFd, kWriteTestName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const ssize_t cbWritten = fd.valid() ? write(fd.get(), written.data(), written.size()) : -1;
    if (cbWritten != ssize_t(written.size())) {
        // A regular file is written short only when its file system runs
        // out of room.
        *pError = cbWritten < 0 ? errno : ENOSPC;
        // A full partition is no worn one: the install writes over images
        // whose room it gives back first.
        outcome = *pError == ENOSPC || *pError == EDQUOT ? WRITE_TEST::NoRoom : WRITE_TEST::Failed;
    } else if (fsync(fd.get()) != 0) {
        *pError = errno;
    } else if (!ReadsBack(fd.get(), written)) {
        *pError = EIO;
    } else {
        outcome = WRITE_TEST::Passed;
    }
    fd.reset();
    if ((unlinkat(dirFd, kWriteTestName, 0) != 0 || fsync(dirFd) != 0) && outcome == WRITE_TEST::Passed) {
        *pError = errno;
        outcome = WRITE_TEST::Failed;
    }
    return outcome;
}

bool BadRows(const PATCH_INFO *rgRows, int cRows)
{
    if (rgRows == nullptr || cRows < 0) {
        UPDT_LOG("bad parameters");
        return true;
    }
    return false;
}

}  // namespace

int VELABootInitPatch(PATCH_INFO *rgRows, int cRows)
{
    if (BadRows(rgRows, cRows)) {
        return -1;
    }
    for (int i = 0; i < cRows; ++i) {
        if (!InitRow(rgRows[i])) {
            return -1;
        }
    }
    return 0;
}

int VELABootBackupPatch(PATCH_INFO *rgRows, int cRows)
{
    Path szBackupDir;
    if (BadRows(rgRows, cRows) || !BackupDir(szBackupDir)) {
        return -1;
    }
    if (!ClearBackupName(szBackupDir) || UPDTRunProgram(kMkdir, "-p", "--", szBackupDir) != 0) {
        UPDT_LOG("fail to create %s.", kBootBackupDir);
        return -1;
    }
    UPDT_BACKUP_MARK mark;
    switch (ReadMark(szBackupDir, &mark)) {
    case UPDT_MARK_STATE::Valid:
        return TakeOverBackup(rgRows, cRows, szBackupDir, mark) ? 0 : -1;
    case UPDT_MARK_STATE::Invalid:
        UPDT_LOG("%s holds a backup that this updater did not make or cannot read", szBackupDir);
        return -1;
    case UPDT_MARK_STATE::Absent:
        break;
    }
    if (!ClearNonRegularEntries(szBackupDir)) {
        return -1;
    }
    mark.token = UPDTChainToken();
    for (int i = 0; i < cRows; ++i) {
        if (NeedsUpdate(rgRows[i]) && !SaveEntry(rgRows[i].part, szBackupDir, mark)) {
            return -1;
        }
    }
    // The partition's own list, so that a restore leaves it byte for byte
    // as it was.
    if (!SaveEntry(SZ_CHECKSUM_FILE, szBackupDir, mark) || !Complete(szBackupDir, mark)) {
        return -1;
    }
    return 0;
}

int VELABootInstallPatch(PATCH_INFO *rgRows, int cRows, int fSmallUpdate)
{
    if (BadRows(rgRows, cRows)) {
        return -1;
    }
    if (const UPDT_RESULT result = ReadVersionRecords(); result != UPDT_RESULT_OK) {
        return result;
    }
    // Each attempt gathers its lines in a list of its own, so repeated
    // attempts never pile them up.
    std::optional<UPDTWorkFile> list;
    if (!fSmallUpdate) {
        Path szTmpList;
        if (!UPDTFormatPath(szTmpList, "/tmp/%s.tmp", SZ_CHECKSUM_FILE)) {
            return -1;
        }
        list.emplace(szTmpList, kTmpListMode);
        if (!list->valid()) {
            UPDT_LOG("failed to create %s [%m]", szTmpList);
            return -1;
        }
    }
    // Every line is gathered before the first image is copied: an image the
    // list has no line for stops the install with the partition as it was.
    for (int i = 0; i < cRows; ++i) {
        if (NeedsUpdate(rgRows[i]) && list && !GatherChecksum(rgRows[i], list->fd())) {
            return -1;
        }
    }
    for (int i = 0; i < cRows; ++i) {
        if (NeedsUpdate(rgRows[i]) && !InstallImage(rgRows[i])) {
            return -1;
        }
    }
    return list && !PlaceChecksumList(list->path()) ? -1 : 0;
}

int VELABootRestorePatch(PATCH_INFO *rgRows, int cRows)
{
    Path szBackupDir;
    if (BadRows(rgRows, cRows) || !BackupDir(szBackupDir)) {
        return -1;
    }
    // Without a complete backup a missing copy would not mean a new image:
    // removing the partition's image then would leave nothing to boot.
    UPDT_BACKUP_MARK mark;
    if (ReadMark(szBackupDir, &mark) != UPDT_MARK_STATE::Valid) {
        UPDT_LOG("no complete backup in %s, nothing restored", szBackupDir);
        return -1;
    }
    // Every name the backup covers goes back: a run that was stopped may
    // have written images this run does not carry.
    for (int i = 0; i < cRows; ++i) {
        if (mark.Find(rgRows[i].part) == nullptr) {
            UPDT_LOG("Skip restoring [%s]", rgRows[i].part);
        }
    }
    bool fAll = true;
    for (const UPDT_MARK_ENTRY &entry : mark.entries) {
        fAll = RestoreAndLog(entry, szBackupDir) && fAll;
    }
    // What is read back is what the device holds.
    fAll = UPDTSyncAndDropCache(SZ_BOOT_MOUNT_POINT) && fAll;
    for (const UPDT_MARK_ENTRY &entry : mark.entries) {
        fAll = CheckRestored(entry, szBackupDir) && fAll;
    }
    return fAll ? 0 : -1;
}

int VELABootVerifyPatch(const char *szDir)
{
    if (VELAChecksumFileVerify(szDir) != 0) {
        // Name and line in the text as well: see log.h.
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "VELABootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}

int UPDTVerifyBootPartition(const char *szDir)
{
    // A write that the device failed after its cache took it still reads
    // back from the cache as written, also through a fresh mount while
    // another mount of the partition lives on (one detached while a
    // process stood in it).
    if (!UPDTSyncAndDropCache(szDir)) {
        return -1;
    }
    return VELABootVerifyPatch(szDir);
}

int UPDTCheckBootPartitionWritable(const char *szDevice, const char *szMountPoint)
{
    const vela::UniqueFd dir(open(szMountPoint, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statvfs st;
    if (!dir.valid() || fstatvfs(dir.get(), &st) != 0) {
        UPDT_LOG("cannot look at the boot partition on [%s]: (%d) %s", szMountPoint, errno, strerror(errno));
        return -1;
    }
    if ((st.f_flag & ST_RDONLY) != 0) {
        UPDT_LOG("the boot partition [%s] is mounted read-only on [%s]", szDevice, szMountPoint);
        return -1;
    }
    int error = 0;
    switch (TestWrite(dir.get(), &error)) {
    case WRITE_TEST::Passed:
        return 0;
    case WRITE_TEST::NoRoom:
        UPDT_LOG("no room for a test write on the boot partition [%s], not tested", szDevice);
        return 0;
    case WRITE_TEST::Failed:
        break;
    }
    UPDT_LOG("the boot partition [%s] fails a test write on [%s]: (%d) %s", szDevice, szMountPoint, error,
             strerror(error));
    return -1;
}

int UPDTRestoreBootImages(PATCH_INFO *rgRows, int cRows)
{
    if (VELABootRestorePatch(rgRows, cRows) != 0) {
        UPDT_LOG("the boot partition is not restored, %s/%s is kept", UPDTBootBackupVolume(), kBootBackupDir);
        return -1;
    }
    return 0;
}

void UPDTUseBootBackupOn(const char *szVolume)
{
    gBootBackupVolume = szVolume;
}

const char *UPDTBootBackupVolume()
{
    return gBootBackupVolume.empty() ? gszVolume : gBootBackupVolume.c_str();
}

UPDT_MARK_STATE UPDTCheckBootBackupOn(const char *szVolume, UPDT_BACKUP_MARK *pMark)
{
    Path szBackupDir;
    struct stat st;
    if (!BackupDirOn(szVolume, szBackupDir)) {
        return UPDT_MARK_STATE::Invalid;
    }
    if (lstat(szBackupDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return UPDT_MARK_STATE::Absent;
    }
    return ReadMark(szBackupDir, pMark);
}

bool UPDTTieBootBackupToFlash()
{
    Path szBackupDir;
    UPDT_BACKUP_MARK mark;
    if (!BackupDir(szBackupDir) || ReadMark(szBackupDir, &mark) != UPDT_MARK_STATE::Valid) {
        return false;
    }
    if (mark.commit == UPDT_MARK_COMMIT::Flash && mark.token == UPDTChainToken()) {
        return true;
    }
    mark.commit = UPDT_MARK_COMMIT::Flash;
    mark.token = UPDTChainToken();
    return UPDTWriteBackupMark(szBackupDir, kBackupMark, mark);
}

bool UPDTUnmarkBootBackupOn(const char *szVolume)
{
    Path szBackupDir;
    struct stat st;
    if (!BackupDirOn(szVolume, szBackupDir)) {
        return false;
    }
    return !(lstat(szBackupDir, &st) == 0 && S_ISDIR(st.st_mode)) || UPDTRemoveBackupMark(szBackupDir, kBackupMark);
}

bool UPDTUnmarkBootBackup()
{
    if (!UPDTUnmarkBootBackupOn(UPDTBootBackupVolume())) {
        return false;
    }
    UPDTSetChainHolds(UPDT_MARK_COMMIT::Boot, false);
    return true;
}

