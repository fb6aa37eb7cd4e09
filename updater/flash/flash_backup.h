// The copy of every MTD partition into "b@ckup" of the package directory
// before the flash writer starts, and the rollback that puts the marked
// partitions, their places and their directory entries back from it.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

inline constexpr const char kBackupDirName[] = "b@ckup";
// The last file made in "b@ckup" (updater/common/backup_mark.h): it exists
// only once every copy is whole and synced, and ends the chain of runs
// whose flash the copies hold.
inline constexpr const char kBackupMarkName[] = "complete";

// What a run finds of "b@ckup" before it plans.
enum class UPDT_BACKUP_STATE {
    Incomplete,  // none, or without its mark: the flash was not touched yet
    Complete,    // marked by the updater: the flash as it was before the run that made it
    Foreign,     // the mark cannot be read, or attests other copies or another directory
};

// The copy of record's partition in "b@ckup"; false, logged under szFn,
// when the path does not fit.
bool UPDTBackupFileOf(const char *szFn, const FIS_DIRECTORY_RECORD &record, char (&szFile)[PATH_MAX]);

// 0 when every partition of the directory was copied, synced and the copies
// marked complete, -1 otherwise.
int UPDTBackupOldPartition(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
// *pToken (when given) receives the chain token of a complete backup.
UPDT_BACKUP_STATE UPDTCheckBackup(std::string *pToken = nullptr);
// The flash directory saved in "b@ckup" into *pBlock: the record count, or
// -1 (logged).
int32_t UPDTReadSavedDirectory(vela::UniqueMalloc<FIS_DIRECTORY_RECORD> *pBlock);
// Removes the mark of "b@ckup": the copies no longer count as the way back.
// True when no mark remains.
bool UPDTUnmarkBackup();
// Removes "b@ckup" of the package directory, unmarked first; never fails
// the run.
void UPDTRemoveBackupDir();
// Makes the flash as a complete "b@ckup" holds it, whatever a stopped run
// left: every partition at its saved place, its contents rewritten where
// they differ from its copy and read back, every entry as saved; with
// fKeptRowsOnly only the rows of grgPatchInfo the writer will not write.
// Every such row is tried; true when all are as saved.
bool UPDTRestoreFlashFromBackup(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords, int fKeptRowsOnly);
// Restores every row of grgPatchInfo marked for writing from its copy, at
// the place and with the entry pDirectory gives, reads each back against
// its copy (up to the writer's attempts) and checks its entry. Every marked
// row is tried; 0 when all were restored, -1 when any was not.
int UPDTRollBack(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
