#include "updater/flash/flash_backup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "updater/common/backup_mark.h"
#include "updater/common/durable.h"
#include "updater/common/exec_util.h"
#include "updater/common/file_read.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/flash/flash_plan.h"
#include "updater/flash/flash_writer.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kRemoveProgram[] = "/bin/rm";
constexpr const char kMakeDirProgram[] = "/bin/mkdir";
constexpr const char kCopyProgram[] = "/bin/dd";
constexpr const char kBackupBlockSize[] = "bs=16384";
constexpr const char kRestoreBlockSize[] = "bs=131072";
constexpr int kBackupProgressBase = 30;
constexpr int kBackupProgressStep = 5;
constexpr size_t kCbRecord = sizeof(FIS_DIRECTORY_RECORD);
constexpr uint8_t kDirectoryEnd = 0xFF;

using Path = char[PATH_MAX];

std::string PatchDir()
{
    return std::string(gszPatchDir, strnlen(gszPatchDir, sizeof(gszPatchDir)));
}

// The name of record's copy in "b@ckup".
std::string CopyName(const FIS_DIRECTORY_RECORD &record)
{
    return "mtd_" + UPDTRecordName(record);
}

// Every copy (each read back against its device when it was taken),
// "b@ckup" and its name in the package directory on stable storage, then
// the mark: written under another name, synced, and renamed, so that a mark
// is either whole or absent.
bool CompleteBackup(const char *szBackupDir, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    // A mark on the medium over copies or names still in the cache would
    // attest a backup that a power cut can take away.
    if (!UPDTSyncPath(szBackupDir)) {
        UPDT_LOG_FN("UPDTBackupOldPartition", "copies in [%s] are not on stable storage", szBackupDir);
        return false;
    }
    UPDT_BACKUP_MARK mark;
    mark.token = UPDTChainToken();
    for (int32_t i = 0; i < cRecords; ++i) {
        mark.entries.push_back({UPDT_MARK_ENTRY::Kind::File, CopyName(pDirectory[i])});
    }
    if (!UPDTWriteBackupMark(szBackupDir, kBackupMarkName, mark)) {
        return false;
    }
    UPDTSetChainHolds(UPDT_MARK_COMMIT::Flash, true);
    return true;
}

bool MakeBackupDir(const Path &szBackupDir)
{
    const std::string dir(szBackupDir);
    syslog(LOG_ERR, "szCmd=[%s]",
           (std::string(kRemoveProgram) + " -rf " + dir + "; " + kMakeDirProgram + " -p " + dir).c_str());
    return UPDTRunLogged(std::string(kRemoveProgram) + " -rf " + dir, kRemoveProgram, "-rf", "--", szBackupDir) &&
           UPDTRunLogged(std::string(kMakeDirProgram) + " -p " + dir, kMakeDirProgram, "-p", "--", szBackupDir);
}

// dd with "if=" and "of=" operands and a block size, logged as one line.
bool RunCopy(const char *szFn, const char *szSource, const char *szTarget, const char *szBlockSize)
{
    Path szIf;
    Path szOf;
    if (!UPDTFormatPathFn(szFn, szIf, "if=%s", szSource) || !UPDTFormatPathFn(szFn, szOf, "of=%s", szTarget)) {
        return false;
    }
    const std::string command = std::string(kCopyProgram) + " if=\"" + szSource + "\" of=\"" + szTarget + "\" " +
                                szBlockSize;
    UPDT_LOG_FN(szFn, "command=[%s]", command.c_str());
    return UPDTRunLogged(command, kCopyProgram, szIf, szOf, szBlockSize);
}

FIS_ENTRY_INFO EntryOf(const FIS_DIRECTORY_RECORD &record)
{
    FIS_ENTRY_INFO entry = {};
    memcpy(entry.name, record.name, strnlen(record.name, sizeof(entry.name) - 1));
    entry.flash_base = record.flash_base;
    entry.size = record.size;
    entry.data_length = record.data_length;
    return entry;
}

// Compares the device with its copy over the device's whole length, as
// the writer verifies what it wrote.
bool CompareWithCopy(const char *szFn, const char *szBackupFile, const char *szDevice, bool fDifferenceIsNews = true)
{
    struct stat st;
    vela::UniqueFd copy = UPDTOpenRegular(szBackupFile, &st);
    if (!copy.valid()) {
        UPDT_LOG_SRC_FN(szFn, "open [%s] error: (%d) %s.", szBackupFile, errno, strerror(errno));
        return false;
    }
    mtd_info_user info = {};
    if (VELAMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0 || uint64_t(st.st_size) != info.size) {
        UPDT_LOG_SRC_FN(szFn, "[%s] of %lld bytes does not fill [%s] of %u bytes", szBackupFile,
                        (long long)st.st_size, szDevice, info.size);
        return false;
    }
    vela::UniqueFd device(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!device.valid()) {
        UPDT_LOG_SRC_FN(szFn, "open [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
        return false;
    }
    std::vector<uint8_t> copyChunk(kVerifyChunk);
    std::vector<uint8_t> deviceChunk(kVerifyChunk);
    for (int64_t offset = 0;; offset += kVerifyChunk) {
        const ssize_t cb = UPDTReadFull(copy.get(), copyChunk.data(), copyChunk.size());
        if (cb < 0) {
            UPDT_LOG_SRC_FN(szFn, "read file [%s] error: (%d) %s.", szBackupFile, errno, strerror(errno));
            return false;
        }
        if (cb == 0) {
            return true;
        }
        if (UPDTReadFull(device.get(), deviceChunk.data(), size_t(cb)) != cb) {
            UPDT_LOG_SRC_FN(szFn, "read file [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
            return false;
        }
        if (memcmp(copyChunk.data(), deviceChunk.data(), size_t(cb)) != 0) {
            if (fDifferenceIsNews) {
                UPDT_LOG_SRC_FN(szFn, "compare file [%s] vs [%s] error at offset 0x%lld", szBackupFile, szDevice,
                                (long long)offset);
            }
            return false;
        }
    }
}

// The device copied into szBackupFile, and the copy read back against the
// device read again: a read of the flash may return a wrong bit, and the
// copy is what a rollback, or the run after a stopped one, writes into the
// flash and compares its read-back with. The copy is synced and read from
// where the package's medium holds it. A copy that differs is taken again,
// with the writer's attempts; a copy program or a sync that fails ends the
// backup at once.
bool TakeCopy(const char *szFn, const char *szDevice, const char *szBackupFile)
{
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (!RunCopy(szFn, szDevice, szBackupFile, kBackupBlockSize) || !UPDTSyncAndDropCache(szBackupFile)) {
            return false;
        }
        if (CompareWithCopy(szFn, szBackupFile, szDevice)) {
            return true;
        }
    }
    UPDT_LOG_SRC_FN(szFn, "Try to Backup [%s] %zd counts failed ...", szDevice, ssize_t(kWriteAttempts));
    return false;
}

// One attempt of unlock, erase, copy and read-back.
bool TryRestore(const char *szFn, const char *szBackupFile, const char *szDevice)
{
    if (VELAMTDUnlock(szDevice) != 0) {
        UPDT_LOG_NAMED(szFn, "unlock [%s] fail", szDevice);
        return false;
    }
    UPDT_LOG_SRC_FN(szFn, "VELAMTDErasePartition(%s)...", szDevice);
    if (VELAMTDErasePartition(szDevice) != 0) {
        UPDT_LOG_NAMED(szFn, "VELAMTDErasePartition() fail");
        return false;
    }
    return RunCopy(szFn, szBackupFile, szDevice, kRestoreBlockSize) && CompareWithCopy(szFn, szBackupFile, szDevice);
}

// The directory on flash must now carry the record's place and length.
bool EntryReadsBack(const char *szFn, const FIS_DIRECTORY_RECORD &record, bool fDifferenceIsNews = true)
{
    int32_t cbRecords = 0;
    const int32_t cCount = VELAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbRecords);
    std::vector<FIS_DIRECTORY_RECORD> directory(size_t(cCount > 0 ? cCount : 0));
    const int32_t cRecords = cCount > 0 ? VELAMTDGetPartitionInfo(gszDevMtdPartition, directory.data(), cbRecords,
                                                                  &cbRecords)
                                        : -1;
    const std::string name = UPDTRecordName(record);
    const int idx = cRecords > 0 ? GetIdxByName(name.c_str(), directory.data(), cRecords) : -1;
    if (idx < 0 || directory[size_t(idx)].flash_base != record.flash_base ||
        directory[size_t(idx)].size != record.size || directory[size_t(idx)].data_length != record.data_length) {
        if (fDifferenceIsNews) {
            UPDT_LOG_FN(szFn, "the directory entry of [%s] was not restored", name.c_str());
        }
        return false;
    }
    return true;
}

// The record of row iRow's partition, its device and its copy; false,
// logged, when one of them is unknown.
bool FindSaved(const char *szFn, int iRow, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords,
               const FIS_DIRECTORY_RECORD **ppRecord, const char **pszDevice, Path &szBackupFile)
{
    const PATCH_INFO &row = grgPatchInfo[iRow];
    const int idx = GetIdxByName(row.part, pDirectory, cRecords);
    if (idx < 0) {
        UPDT_LOG_FN(szFn, "get idx of partition %d [%s] fail", iRow, row.part);
        return false;
    }
    *ppRecord = &pDirectory[idx];
    *pszDevice = SzUPDTGetDeviceByName(row.part);
    if (*pszDevice == nullptr) {
        UPDT_LOG_FN(szFn, "fail to get device path");
        return false;
    }
    return UPDTBackupFileOf(szFn, **ppRecord, szBackupFile);
}

// Gives the driver the partition's place as the directory saved it.
bool PlaceAsSaved(const char *szFn, const char *szDevice, const FIS_DIRECTORY_RECORD &record)
{
    if (VELAMTDModifyPartitionSize(szDevice, int32_t(record.flash_base), int32_t(record.size)) != 0) {
        UPDT_LOG_NAMED(szFn, "VELAMTDModifyPartitionSize() fail");
        return false;
    }
    return true;
}

// The device's contents as its copy, read back, with the writer's attempts.
bool RestoreContents(const char *szFn, const char *szBackupFile, const char *szDevice)
{
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (TryRestore(szFn, szBackupFile, szDevice)) {
            return true;
        }
    }
    UPDT_LOG_SRC_FN(szFn, "Try to Restore [%s] %zd counts failed ...", szDevice, ssize_t(kWriteAttempts));
    return false;
}

bool RewriteEntry(const char *szFn, const FIS_DIRECTORY_RECORD &record)
{
    const FIS_ENTRY_INFO entry = EntryOf(record);
    if (VELAMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        UPDT_LOG_NAMED(szFn, "VELAMTDModifyFISEntry() fail");
        return false;
    }
    return true;
}

// Puts one marked partition back: its old place, its contents (read back
// and compared with the copy, with the writer's attempts), its entry.
bool RestorePartition(int iRow, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    static constexpr const char kFn[] = "UPDTRollBack";
    const FIS_DIRECTORY_RECORD *pRecord = nullptr;
    const char *szDevice = nullptr;
    Path szBackupFile;
    return FindSaved(kFn, iRow, pDirectory, cRecords, &pRecord, &szDevice, szBackupFile) &&
           PlaceAsSaved(kFn, szDevice, *pRecord) && RestoreContents(kFn, szBackupFile, szDevice) &&
           RewriteEntry(kFn, *pRecord) && EntryReadsBack(kFn, *pRecord);
}

// A partition of a stopped run, whatever it did to it: its saved place, and
// its contents again only when they differ from the copy.
bool RestoreIfChanged(const char *szFn, int iRow, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    const FIS_DIRECTORY_RECORD *pRecord = nullptr;
    const char *szDevice = nullptr;
    Path szBackupFile;
    if (!FindSaved(szFn, iRow, pDirectory, cRecords, &pRecord, &szDevice, szBackupFile) ||
        !PlaceAsSaved(szFn, szDevice, *pRecord)) {
        return false;
    }
    if (CompareWithCopy(szFn, szBackupFile, szDevice, false)) {
        return true;
    }
    UPDT_LOG_FN(szFn, "[%s] differs from its copy, restoring it", grgPatchInfo[iRow].part);
    return RestoreContents(szFn, szBackupFile, szDevice);
}

// Rewrites the entries that differ from the saved ones; the directory's
// own bytes are compared afterwards.
// The rows a restore looks at: all, or only those the writer will not
// write (which it leaves as they stand).
bool Considered(int iRow, bool fKeptRowsOnly)
{
    return !fKeptRowsOnly || grgPatchInfo[iRow].fneedupdate == 0;
}

void RewriteChangedEntries(const char *szFn, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords,
                           bool fKeptRowsOnly)
{
    for (int i = 0; i < gcPatchInfo && grgPatchInfo[i].part != nullptr; ++i) {
        if (!Considered(i, fKeptRowsOnly)) {
            continue;
        }
        const int idx = GetIdxByName(grgPatchInfo[i].part, pDirectory, cRecords);
        if (idx >= 0 && !EntryReadsBack(szFn, pDirectory[idx], false)) {
            (void)RewriteEntry(szFn, pDirectory[idx]);
        }
    }
}

bool EntriesAsSaved(const char *szFn, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords, bool fKeptRowsOnly)
{
    bool fAll = true;
    for (int i = 0; i < gcPatchInfo && grgPatchInfo[i].part != nullptr; ++i) {
        if (Considered(i, fKeptRowsOnly)) {
            const int idx = GetIdxByName(grgPatchInfo[i].part, pDirectory, cRecords);
            fAll = idx >= 0 && EntryReadsBack(szFn, pDirectory[idx]) && fAll;
        }
    }
    return fAll;
}

}  // namespace

bool UPDTBackupFileOf(const char *szFn, const FIS_DIRECTORY_RECORD &record, char (&szFile)[PATH_MAX])
{
    return UPDTFormatPathFn(szFn, szFile, "%s/%s/mtd_%s", PatchDir().c_str(), kBackupDirName,
                            UPDTRecordName(record).c_str());
}

int UPDTBackupOldPartition(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    if (pDirectory == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(__func__, "parameter error ");
        return -1;
    }
    Path szBackupDir;
    if (!UPDTFormatPathFn(__func__, szBackupDir, "%s/%s", PatchDir().c_str(), kBackupDirName) ||
        !MakeBackupDir(szBackupDir)) {
        return -1;
    }
    for (int32_t i = 0; i < cRecords; ++i) {
        const std::string name = UPDTRecordName(pDirectory[i]);
        const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
        if (szDevice == nullptr) {
            UPDT_LOG_FN(__func__, "fail to get device path");
            return -1;
        }
        Path szBackupFile;
        if (!UPDTBackupFileOf(__func__, pDirectory[i], szBackupFile) ||
            !TakeCopy(__func__, szDevice, szBackupFile)) {
            return -1;
        }
        (void)UPDTSetProgress(UPDT_PHASE_FLASH, kBackupProgressBase + kBackupProgressStep * i);
    }
    return CompleteBackup(szBackupDir, pDirectory, cRecords) ? 0 : -1;
}

UPDT_BACKUP_STATE UPDTCheckBackup(std::string *pToken)
{
    Path szBackupDir;
    if (!UPDTFormatPathFn(__func__, szBackupDir, "%s/%s", PatchDir().c_str(), kBackupDirName)) {
        return UPDT_BACKUP_STATE::Foreign;
    }
    // No directory of its own (nothing, a link, a file) holds no copies of
    // a run: it is made anew.
    struct stat st;
    if (lstat(szBackupDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return UPDT_BACKUP_STATE::Incomplete;
    }
    // "b@ckup" lies in the package directory, and so does its mark.
    UPDT_BACKUP_MARK mark;
    switch (UPDTReadBackupMark(szBackupDir, kBackupMarkName, &mark, UPDT_MARK_FILE::Package)) {
    case UPDT_MARK_STATE::Absent:
        return UPDT_BACKUP_STATE::Incomplete;
    case UPDT_MARK_STATE::Invalid:
        return UPDT_BACKUP_STATE::Foreign;
    case UPDT_MARK_STATE::Valid:
        break;
    }
    // Every record of the saved directory, the directory's own copy first,
    // must have a copy the mark attests.
    vela::UniqueMalloc<FIS_DIRECTORY_RECORD> saved;
    if (mark.commit != UPDT_MARK_COMMIT::Self || mark.Find(std::string("mtd_") + kFisDirectoryName) == nullptr) {
        return UPDT_BACKUP_STATE::Foreign;
    }
    const int32_t cRecords = UPDTReadSavedDirectory(&saved);
    for (int32_t i = 0; i < cRecords; ++i) {
        const UPDT_MARK_ENTRY *pEntry = mark.Find(CopyName(saved.get()[i]));
        if (pEntry == nullptr || pEntry->kind != UPDT_MARK_ENTRY::Kind::File) {
            return UPDT_BACKUP_STATE::Foreign;
        }
    }
    if (cRecords <= 0) {
        return UPDT_BACKUP_STATE::Foreign;
    }
    if (pToken != nullptr) {
        *pToken = mark.token;
    }
    return UPDT_BACKUP_STATE::Complete;
}

int32_t UPDTReadSavedDirectory(vela::UniqueMalloc<FIS_DIRECTORY_RECORD> *pBlock)
{
    Path szFile;
    if (!UPDTFormatPathFn(__func__, szFile, "%s/%s/mtd_%s", PatchDir().c_str(), kBackupDirName,
                          kFisDirectoryName)) {
        return -1;
    }
    struct stat st;
    vela::UniqueFd fd = UPDTOpenRegular(szFile, &st);
    if (!fd.valid()) {
        UPDT_LOG_FN(__func__, "fail to open [%s]: (%d) %s", szFile, errno, strerror(errno));
        return -1;
    }
    std::vector<FIS_DIRECTORY_RECORD> records;
    for (;;) {
        FIS_DIRECTORY_RECORD record = {};
        if (UPDTReadFull(fd.get(), reinterpret_cast<uint8_t *>(&record), kCbRecord) != ssize_t(kCbRecord)) {
            UPDT_LOG_FN(__func__, "[%s] ends before the end of the directory", szFile);
            return -1;
        }
        if (uint8_t(record.name[0]) == kDirectoryEnd) {
            break;
        }
        records.push_back(record);
    }
    if (records.empty()) {
        UPDT_LOG_FN(__func__, "[%s] holds no record", szFile);
        return -1;
    }
    // A run plans from this directory and puts its entries back into the
    // flash: one that no flash can hold is not what a run saved.
    if (!UPDTDataLengthsFit(__func__, records.data(), int32_t(records.size()))) {
        return -1;
    }
    pBlock->reset(static_cast<FIS_DIRECTORY_RECORD *>(malloc(records.size() * kCbRecord)));
    if (!*pBlock) {
        return -1;
    }
    memcpy(pBlock->get(), records.data(), records.size() * kCbRecord);
    return int32_t(records.size());
}

bool UPDTRestoreFlashFromBackup(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords, int fKeptRowsOnly)
{
    static constexpr const char kFn[] = "UPDTRestoreFlash";
    if (pDirectory == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(kFn, "parameter error ");
        return false;
    }
    // The images first, then the entries through the driver, and the
    // directory's own block from its copy only when the entries could not
    // make it whole: erasing it is the one step after which nothing boots.
    // Before the writer, the directory holds entries the writer rewrites.
    bool fAll = true;
    int iDirectoryRow = -1;
    for (int i = 0; i < gcPatchInfo && grgPatchInfo[i].part != nullptr; ++i) {
        if (strcasecmp(grgPatchInfo[i].part, kFisDirectoryName) == 0) {
            iDirectoryRow = i;
        } else if (Considered(i, fKeptRowsOnly)) {
            fAll = RestoreIfChanged(kFn, i, pDirectory, cRecords) && fAll;
        }
    }
    RewriteChangedEntries(kFn, pDirectory, cRecords, fKeptRowsOnly);
    if (iDirectoryRow >= 0 && !fKeptRowsOnly) {
        fAll = RestoreIfChanged(kFn, iDirectoryRow, pDirectory, cRecords) && fAll;
    }
    fAll = EntriesAsSaved(kFn, pDirectory, cRecords, fKeptRowsOnly) && fAll;
    if (!fAll) {
        UPDT_LOG_FN(kFn, "the flash is not as %s/%s holds it", gszPatchDir, kBackupDirName);
    }
    return fAll;
}

int UPDTRollBack(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    if (pDirectory == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(__func__, "parameter error ");
        return -1;
    }
    // A partition that cannot be restored must not keep the others from
    // being restored: each is a boot image on its own.
    bool fAllRestored = true;
    for (int i = 0; i < gcPatchInfo && grgPatchInfo[i].part != nullptr; ++i) {
        if (grgPatchInfo[i].fneedupdate == 0) {
            UPDT_LOG_NAMED(__func__, "skip recoverying [%s]", grgPatchInfo[i].part);
            continue;
        }
        if (!RestorePartition(i, pDirectory, cRecords)) {
            fAllRestored = false;
        }
    }
    return fAllRestored ? 0 : -1;
}

bool UPDTUnmarkBackup()
{
    Path szBackupDir;
    if (!UPDTFormatPathFn(__func__, szBackupDir, "%s/%s", PatchDir().c_str(), kBackupDirName)) {
        return false;
    }
    struct stat st;
    if ((lstat(szBackupDir, &st) == 0 && S_ISDIR(st.st_mode)) && !UPDTRemoveBackupMark(szBackupDir, kBackupMarkName)) {
        return false;
    }
    UPDTSetChainHolds(UPDT_MARK_COMMIT::Flash, false);
    return true;
}

void UPDTRemoveBackupDir()
{
    char szPath[PATH_MAX];
    const int cch = snprintf(szPath, sizeof(szPath), "%s/%s", gszPatchDir, kBackupDirName);
    if (cch < 0 || size_t(cch) >= sizeof(szPath)) {
        // The fixed -1 is part of the message: see log.h.
        UPDT_LOG("fail to remove %s/%s [%d]", gszPatchDir, kBackupDirName, -1);
        return;
    }
    // The mark goes first: a removal cut off halfway leaves copies that no
    // later run mistakes for complete ones. Copies gone under a mark that
    // stays would look complete to the next run, which could then neither
    // take them over nor start afresh.
    if (!UPDTUnmarkBackup()) {
        return;
    }
    const int result = VLIBCProcExecSimple("/bin/rm", "-rf", "--", szPath, nullptr);
    if (result != 0) {
        UPDT_LOG("fail to remove %s [%d]", szPath, result);
    }
}
