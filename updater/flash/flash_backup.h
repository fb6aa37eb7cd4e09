// The copy of every MTD partition into "b@ckup" of the package directory
// before the flash writer starts, and the rollback that puts the marked
// partitions, their places and their directory entries back from it.
#pragma once

#include <climits>
#include <cstdint>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"

inline constexpr const char kBackupDirName[] = "b@ckup";
// The last file made in "b@ckup": it holds the identity of the package whose
// run made the copies, and exists only once every copy is whole and synced.
inline constexpr const char kBackupMarkName[] = "complete";

// What a run finds of "b@ckup" before it plans.
enum class UPDT_BACKUP_STATE {
    Incomplete,  // none, or without its mark: the flash was not touched yet
    Complete,    // marked by a run of this package: the flash as it was
    Foreign,     // marked for other images, or the mark cannot be read
};

// The copy of record's partition in "b@ckup"; false, logged under szFn,
// when the path does not fit.
bool UPDTBackupFileOf(const char *szFn, const FIS_DIRECTORY_RECORD &record, char (&szFile)[PATH_MAX]);

// 0 when every partition of the directory was copied, synced and the copies
// marked complete, -1 otherwise.
int UPDTBackupOldPartition(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
UPDT_BACKUP_STATE UPDTCheckBackup();
// The flash directory saved in "b@ckup" into *pBlock: the record count, or
// -1 (logged).
int32_t UPDTReadSavedDirectory(vela::UniqueMalloc<FIS_DIRECTORY_RECORD> *pBlock);
// Removes "b@ckup" of the package directory, unmarked first; never fails
// the run.
void UPDTRemoveBackupDir();
// Restores every row of grgPatchInfo marked for writing from its copy, at
// the place and with the entry pDirectory gives, reads each back against
// its copy (up to the writer's attempts) and checks its entry. Every marked
// row is tried; 0 when all were restored, -1 when any was not.
int UPDTRollBack(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
