/*
 * Moves boot-partition images through an update in four steps that share the caller's PATCH_INFO
 * rows. VELABootInitPatch runs first: it sets fneedupdate and datalen for each row, and the later
 * steps act only on rows marked 1. VELABootBackupPatch copies the partition's current images into
 * gszVolume/kBootBackupDir. VELABootInstallPatch checks both version records, collects the
 * package's checksum lines for the marked images into a list under /tmp, copies the images and
 * then the list onto the partition, and syncs. VELABootRestorePatch puts the backups back or
 * removes images that had none. External programs run from argument vectors, never through a
 * shell.
 */
#include "updater/boot_images.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/vela_boot.h"
#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "system/vela_system.h"
#include "updater/log.h"
#include "updater/run_state.h"
#include "updater/version.h"

namespace {

constexpr const char kSourceName[] = "updater";
// Size of every Path buffer, so FormatPath accepts at most 4095 characters plus the terminator.
constexpr size_t kCbCommand = 4096;
constexpr const char kCp[] = "/bin/cp";
constexpr const char kMkdir[] = "/bin/mkdir";
constexpr const char kRm[] = "/bin/rm";
constexpr const char kSync[] = "/bin/sync";
// Permission bits requested for the new list; open applies the process umask to them.
constexpr mode_t kTmpListMode = 0644;

using Path = char[kCbCommand];

// Formats into a path buffer; false (logged) when the text does not fit, so
// no truncated path is ever used.
[[gnu::format(printf, 2, 3)]] bool FormatPath(Path &szOut, const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    int cch = vsnprintf(szOut, sizeof(szOut), szFormat, args);
    va_end(args);
    // vsnprintf returns the length it needed, so 4096 or more means truncation; the logged text is
    // the truncated prefix, which vsnprintf still terminates.
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szOut)) {
        UPDT_LOG("path too long: %s...", szOut);
        return false;
    }
    return true;
}

// The command as a log line shows it.
template <typename... Args>
std::string CommandText(const char *szPath, Args... args)
{
    std::string text = szPath;
    ((text += ' ', text += args), ...);
    return text;
}

// Runs the program with an argument vector, never through a shell; its
// exit code, 0 for success.
template <typename... Args>
int RunProgram(const char *szPath, Args... args)
{
    // The terminator is cast so that a pointer, not an integer null, travels through the variadic
    // argument list.
    return VLIBCProcExecl(szPath, PROC_FLAGS_UPDATER, args..., static_cast<const char *>(nullptr));
}

int32_t AllocatedSize(const struct stat &st)
{
    // st_blocks counts 512-byte units, so this is the space allocated on disk rather than st_size;
    // 8 blocks give 4096. Anything above INT32_MAX is clamped so it fits datalen.
    long long cb = static_cast<long long>(st.st_blocks) * 512;
    return cb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cb);
}

bool NeedsUpdate(const PATCH_INFO &row)
{
    // Only the exact value 1 counts; InitRow writes either 0 or 1.
    return row.fneedupdate == 1;
}

// An optional image the package lacks keeps the partition's file; its size
// still counts.
int SizeKeptImage(PATCH_INFO &row)
{
    Path szPath;
    if (!FormatPath(szPath, "%s/%s", SZ_BOOT_MOUNT_POINT, row.part)) {
        return -1;
    }
    struct stat st;
    if (stat(szPath, &st) != 0) {
        // An image absent from the partition is not an error; the row contributes 0 bytes.
        if (errno == ENOENT) {
            row.datalen = 0;
            return 0;
        }
        UPDT_LOG("Failed to stat file %s", szPath);
        return -1;
    }
    row.datalen = AllocatedSize(st);
    return 0;
}

int InitRow(PATCH_INFO &row)
{
    // Any access failure, not only ENOENT, makes the package's image count as absent.
    if (access(row.file, F_OK) != 0) {
        row.fneedupdate = 0;
        if (row.required) {
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        return SizeKeptImage(row);
    }
    struct stat st;
    if (stat(row.file, &st) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to stat file %s", "VELABootInitPatch", __LINE__, row.file);
        return -1;
    }
    // This is the only place fneedupdate becomes 1, and backup, install and restore act on exactly
    // these rows.
    row.fneedupdate = 1;
    row.datalen = AllocatedSize(st);
    return 0;
}

// 1 saved (or nothing to save on the partition), 0 the copy failed.
int BackUpRow(const PATCH_INFO &row, const char *szBackupDir)
{
    Path szSource;
    Path szTarget;
    if (!FormatPath(szSource, "%s/%s", SZ_BOOT_MOUNT_POINT, row.part) ||
        !FormatPath(szTarget, "%s/%s", szBackupDir, row.part)) {
        return 0;
    }
    // -f overwrites a backup left by an earlier attempt.
    if (RunProgram(kCp, "-f", szSource, szTarget) == 0) {
        return 1;
    }
    // BackUpRow returns 1 or 0 rather than 0 or -1, and its caller tests it with !.
    if (!row.required) {
        // The image may not exist on the partition yet.
        return 1;
    }
    // Reached only for a required row whose copy failed; the check separates a source missing from
    // the partition from a real copy failure.
    if (access(szSource, F_OK) != 0 && errno == ENOENT) {
        // Nothing to lose: the restore removes an image without a backup.
        UPDT_LOG_DEBUG("no %s on the boot partition to back up", row.part);
        return 1;
    }
    UPDT_LOG("fail to backup images. %s", CommandText(kCp, "-f", szSource, szTarget).c_str());
    return 0;
}

// Removes a list left by an earlier attempt and creates it anew, never
// through a link planted at its name.
vela::UniqueFd CreateTmpList(const char *szPath)
{
    // A list left by an earlier attempt is removed first, because O_EXCL below refuses an existing
    // name; the log shows this unlink as the equivalent rm -f command.
    if (unlink(szPath) != 0 && errno != ENOENT) {
        UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", CommandText(kRm, "-f", szPath).c_str(), -1);
        return vela::UniqueFd();
    }
    // O_EXCL together with O_NOFOLLOW makes the open fail if anything, a symbolic link included,
    // appears at the name after the unlink.
    vela::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTmpListMode));
    if (!fd.valid()) {
        UPDT_LOG("failed to create %s [%m]", szPath);
    }
    return fd;
}

bool WriteAll(int fd, const char *pData, size_t cb)
{
    // A short write fails just as an error does.
    return VLIBCProcWrite(fd, pData, cb) == static_cast<ssize_t>(cb);
}

// Appends the package's lines whose file-name field is exactly szPart; the
// number of lines appended, or -1 when the list cannot be read or written.
int AppendChecksumLines(const char *szPart, int fdList)
{
    // The "e" mode flag opens the file close-on-exec.
    vela::UniqueFile pPackageList(fopen(SZ_CHECKSUM_FILE, "re"));
    if (!pPackageList) {
        return -1;
    }
    // getline may move the buffer, so it is freed by its last address.
    struct LineBuffer {
        char *p = nullptr;
        size_t cb = 0;
        ~LineBuffer() { free(p); }
    } line;
    int cLines = 0;
    ssize_t cch;
    // getline returns -1 both at end of file and on error, and ferror below tells the two apart;
    // inside the loop cch is at least 1, so line.p[cch - 1] is in range.
    while ((cch = getline(&line.p, &line.cb, pPackageList.get())) > 0) {
        CHECKSUM_LINE fields;
        // Lines that fail to parse are skipped rather than treated as fatal.
        if (VELAChecksumLineParse(line.p, &fields) != 0 || strcmp(fields.szName, szPart) != 0) {
            continue;
        }
        // A last line without its newline must not run into the next one.
        bool fNewline = line.p[cch - 1] == '\n';
        if (!WriteAll(fdList, line.p, static_cast<size_t>(cch)) || (!fNewline && !WriteAll(fdList, "\n", 1))) {
            return -1;
        }
        ++cLines;
    }
    return ferror(pPackageList.get()) ? -1 : cLines;
}

int GatherChecksum(const PATCH_INFO &row, int fdList)
{
    std::string what = std::string(SZ_CHECKSUM_FILE) + ": " + row.part;
    // Zero matching lines also fails, so every image installed with a list has at least one
    // checksum line in it.
    if (AppendChecksumLines(row.part, fdList) <= 0) {
        UPDT_LOG("Fail to get checksum. [%s]", what.c_str());
        return -1;
    }
    UPDT_LOG("checksum generated by [%s]", what.c_str());
    return 0;
}

int InstallImage(const PATCH_INFO &row)
{
    Path szTarget;
    if (!FormatPath(szTarget, "%s/%s", SZ_BOOT_MOUNT_POINT, row.part)) {
        return -1;
    }
    UPDT_LOG("file [%s] is being copied to [%s]", row.file, szTarget);
    if (RunProgram(kCp, "-f", row.file, szTarget) != 0) {
        UPDT_LOG("fail to install patch.");
        return -1;
    }
    UPDT_LOG("file [%s] process done.", szTarget);
    return 0;
}

int ReadVersionRecords()
{
    SYS_VERSION_INFO sys = {};
    PATCH_VERSION_INFO patch = {};
    int result = -1;
    // result starts at -1, so a failure that stores no code still returns nonzero; otherwise the
    // reader's own code is passed up. The records are only checked, then discarded.
    if (UPDTGetSysVersion("/", &sys, &result) < 0) {
        UPDT_LOG("Failed to get sys (/) info");
        return result;
    }
    if (UPDTGetPatchVersion(gszPatchDir, &patch, &result) < 0) {
        UPDT_LOG("Failed to get patch (%s) info", gszPatchDir);
        return result;
    }
    return 0;
}

int PlaceChecksumList(const char *szTmpList)
{
    Path szTarget;
    if (!FormatPath(szTarget, "%s/%s", SZ_BOOT_MOUNT_POINT, SZ_CHECKSUM_FILE)) {
        return -1;
    }
    // Built once so the logged text is exactly the command that ran.
    std::string command = CommandText(kCp, "-f", szTmpList, szTarget);
    int status = RunProgram(kCp, "-f", szTmpList, szTarget);
    if (status != 0) {
        UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", command.c_str(), status);
        return -1;
    }
    UPDT_LOG("checksum file updated by [%s]", command.c_str());
    return 0;
}

int Sync()
{
    int status = RunProgram(kSync);
    if (status != 0) {
        UPDT_LOG("Cmd [%s] fail, ret = %d", kSync, status);
        return -1;
    }
    return 0;
}

int RestoreRow(const PATCH_INFO &row, const char *szBackupDir)
{
    Path szBackup;
    Path szTarget;
    if (!FormatPath(szBackup, "%s/%s", szBackupDir, row.part) ||
        !FormatPath(szTarget, "%s/%s", SZ_BOOT_MOUNT_POINT, row.part)) {
        return -1;
    }
    int status;
    // Mirrors BackUpRow: a required image that was missing from the partition has no backup, so
    // restoring it means removing what the install put there.
    if (access(szBackup, F_OK) == 0) {
        status = RunProgram(kCp, "-f", szBackup, szTarget);
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", szBackup, szTarget, status);
    } else {
        status = RunProgram(kRm, "-f", szTarget);
        UPDT_LOG("Removing file [%s], result[%d]", szTarget, status);
    }
    return status == 0 ? 0 : -1;
}

bool BadRows(const PATCH_INFO *rgRows, int cRows)
{
    // cRows of 0 passes, and the callers' loops then do nothing.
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
    // Stops at the first failing row; earlier rows keep the values just written.
    for (int i = 0; i < cRows; ++i) {
        if (InitRow(rgRows[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

int VELABootBackupPatch(PATCH_INFO *rgRows, int cRows)
{
    Path szBackupDir;
    // Backup and restore build the same directory path, so restore finds what backup wrote.
    if (BadRows(rgRows, cRows) || !FormatPath(szBackupDir, "%s/%s", gszVolume, kBootBackupDir)) {
        return -1;
    }
    // -p also succeeds when the directory survives from an earlier attempt.
    if (RunProgram(kMkdir, "-p", szBackupDir) != 0) {
        UPDT_LOG("fail to create %s.", kBootBackupDir);
        return -1;
    }
    for (int i = 0; i < cRows; ++i) {
        if (NeedsUpdate(rgRows[i]) && !BackUpRow(rgRows[i], szBackupDir)) {
            return -1;
        }
    }
    return 0;
}

int VELABootInstallPatch(PATCH_INFO *rgRows, int cRows, int fSmallUpdate)
{
    if (BadRows(rgRows, cRows)) {
        return -1;
    }
    // Both version records are checked before any file is touched, and the reader's failure code
    // becomes this function's result.
    if (int result = ReadVersionRecords(); result != 0) {
        return result;
    }
    Path szTmpList;
    if (!FormatPath(szTmpList, "/tmp/%s.tmp", SZ_CHECKSUM_FILE)) {
        return -1;
    }
    vela::UniqueFd list;
    // A small update skips the list entirely: no temporary file, no checksum lines and no list
    // placed on the partition.
    if (!fSmallUpdate && !(list = CreateTmpList(szTmpList)).valid()) {
        return -1;
    }
    for (int i = 0; i < cRows; ++i) {
        if (!NeedsUpdate(rgRows[i])) {
            continue;
        }
        // Checksum lines are gathered before the image is copied, so a row without them stops the
        // install before its image changes; images copied earlier stay in place.
        if (!fSmallUpdate && GatherChecksum(rgRows[i], list.get()) != 0) {
            return -1;
        }
        if (InstallImage(rgRows[i]) != 0) {
            return -1;
        }
    }
    if (!fSmallUpdate) {
        // Closing the descriptor completes the list before cp reads it.
        list.reset();
        if (PlaceChecksumList(szTmpList) != 0) {
            return -1;
        }
    }
    // The sync's outcome is the install's result once every copy has succeeded.
    return Sync();
}

int VELABootRestorePatch(PATCH_INFO *rgRows, int cRows)
{
    Path szBackupDir;
    if (BadRows(rgRows, cRows) || !FormatPath(szBackupDir, "%s/%s", gszVolume, kBootBackupDir)) {
        return -1;
    }
    int result = 0;
    // Unlike the other loops, a failing row does not stop the restore; the remaining rows are
    // still tried, and -1 reports that at least one failed.
    for (int i = 0; i < cRows; ++i) {
        const PATCH_INFO &row = rgRows[i];
        if (!NeedsUpdate(row)) {
            UPDT_LOG("Skip restoring [%s]", row.part);
            continue;
        }
        UPDT_LOG("Restoring [%s]", row.part);
        if (RestoreRow(row, szBackupDir) != 0) {
            UPDT_LOG("Restore [%s] fail, remove it from velaboot", row.part);
            result = -1;
        }
    }
    return result;
}

int VELABootVerifyPatch(const char *szDir)
{
    // Verification is left wholly to VELAChecksumFileVerify on the given directory.
    if (VELAChecksumFileVerify(szDir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "VELABootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}
