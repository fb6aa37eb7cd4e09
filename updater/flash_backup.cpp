/*
 * Saves every partition of the flash directory into the backup directory under the package
 * directory with dd, and on rollback puts back each row of grgPatchInfo marked for writing from
 * those copies. The backup removes and recreates that directory, then copies each record's device
 * to its file there, advancing progress after each one. A restore first gives the partition back
 * its recorded offset and size, then unlocks and erases it, copies the saved image back and
 * rewrites its entry in gszDevMtdPartition. UPDTBackupFileOf names the file for both paths, so a
 * backup and its restore use the same file.
 */
#include "updater/flash_backup.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/vlibc_proc.h"
#include "updater/exec_util.h"
#include "updater/flash_plan.h"
#include "updater/log.h"
#include "updater/progress.h"
#include "updater/run_state.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kRemoveProgram[] = "/bin/rm";
constexpr const char kMakeDirProgram[] = "/bin/mkdir";
constexpr const char kCopyProgram[] = "/bin/dd";
constexpr const char kBackupBlockSize[] = "bs=16384";
constexpr const char kRestoreBlockSize[] = "bs=131072";
constexpr int kBackupProgressBase = 30;
constexpr int kBackupProgressStep = 5;

using Path = char[PATH_MAX];

// strnlen bounds the copy by the buffer's size, so an unterminated gszPatchDir still gives a
// string of limited length.
std::string PatchDir()
{
    return std::string(gszPatchDir, strnlen(gszPatchDir, sizeof(gszPatchDir)));
}

bool MakeBackupDir(const Path &szBackupDir)
{
    const std::string dir(szBackupDir);
    syslog(LOG_ERR, "szCmd=[%s]",
           (std::string(kRemoveProgram) + " -rf " + dir + "; " + kMakeDirProgram + " -p " + dir).c_str());
    // Any earlier backup directory is removed before it is recreated, so no copy from an earlier
    // run is left to restore; "--" makes a path that starts with '-' an operand, not an option.
    return UPDTRunLogged(std::string(kRemoveProgram) + " -rf " + dir, kRemoveProgram, "-rf", "--", szBackupDir) &&
           UPDTRunLogged(std::string(kMakeDirProgram) + " -p " + dir, kMakeDirProgram, "-p", "--", szBackupDir);
}

// dd with "if=" and "of=" operands and a block size, logged as one line.
bool RunCopy(const char *szFn, const char *szSource, const char *szTarget, const char *szBlockSize)
{
    Path szIf;
    Path szOf;
    // Each operand must fit in PATH_MAX together with its prefix; a path that is too long fails
    // the copy before dd runs.
    if (!UPDTFormatPathFn(szFn, szIf, "if=%s", szSource) || !UPDTFormatPathFn(szFn, szOf, "of=%s", szTarget)) {
        return false;
    }
    // The quoted line is only logged; the operands reach UPDTRunLogged as separate arguments.
    const std::string command = std::string(kCopyProgram) + " if=\"" + szSource + "\" of=\"" + szTarget + "\" " +
                                szBlockSize;
    UPDT_LOG_FN(szFn, "command=[%s]", command.c_str());
    return UPDTRunLogged(command, kCopyProgram, szIf, szOf, szBlockSize);
}

FIS_ENTRY_INFO EntryOf(const FIS_DIRECTORY_RECORD &record)
{
    // The entry starts zeroed and at most sizeof(name) - 1 bytes are copied, so the name stays
    // terminated even when the record's name fills its field.
    FIS_ENTRY_INFO entry = {};
    memcpy(entry.name, record.name, strnlen(record.name, sizeof(entry.name) - 1));
    entry.flash_base = record.flash_base;
    entry.size = record.size;
    entry.data_length = record.data_length;
    return entry;
}

// Puts one marked partition back: its old place, its contents, its entry.
bool RestorePartition(int iRow, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    static constexpr const char kFn[] = "UPDTRollBack";
    const PATCH_INFO &row = grgPatchInfo[iRow];
    const int idx = GetIdxByName(row.part, pDirectory, cRecords);
    if (idx < 0) {
        UPDT_LOG_FN(kFn, "get idx of partition %d [%s] fail", iRow, row.part);
        return false;
    }
    const FIS_DIRECTORY_RECORD &record = pDirectory[idx];
    const char *szDevice = SzUPDTGetDeviceByName(row.part);
    if (szDevice == nullptr) {
        UPDT_LOG_FN(kFn, "fail to get device path");
        return false;
    }
    Path szBackupFile;
    if (!UPDTBackupFileOf(kFn, record, szBackupFile)) {
        return false;
    }
    // The partition gets its old offset and size back before it is erased and written, so the copy
    // lands where the rewritten directory entry will point.
    if (VELAMTDModifyPartitionSize(szDevice, int32_t(record.flash_base), int32_t(record.size)) != 0) {
        UPDT_LOG_NAMED(kFn, "VELAMTDModifyPartitionSize() fail");
        return false;
    }
    if (VELAMTDUnlock(szDevice) != 0) {
        UPDT_LOG_NAMED(kFn, "unlock [%s] fail", szDevice);
        return false;
    }
    UPDT_LOG_SRC_FN(kFn, "VELAMTDErasePartition(%s)...", szDevice);
    if (VELAMTDErasePartition(szDevice) != 0) {
        UPDT_LOG_NAMED(kFn, "VELAMTDErasePartition() fail");
        return false;
    }
    // Writing back uses a larger block than the backup's 16384 bytes; the entry is rewritten only
    // after the contents are in place.
    if (!RunCopy(kFn, szBackupFile, szDevice, kRestoreBlockSize)) {
        return false;
    }
    const FIS_ENTRY_INFO entry = EntryOf(record);
    if (VELAMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        UPDT_LOG_NAMED(kFn, "VELAMTDModifyFISEntry() fail");
        return false;
    }
    return true;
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
            !RunCopy(__func__, szDevice, szBackupFile, kBackupBlockSize)) {
            return -1;
        }
        // Progress starts at 30 and rises by 5 per partition: the fourth record (i = 3) reports
        // 45.
        UPDTSetProgress('P', kBackupProgressBase + kBackupProgressStep * i);
    }
    return 0;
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
    // The scan stops at the end row with a NULL part or after gcPatchInfo rows, whichever comes
    // first.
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
