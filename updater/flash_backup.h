// The copy of every MTD partition into "b@ckup" of the package directory
// before the flash writer starts, and the rollback that puts the marked
// partitions, their places and their directory entries back from it.
#pragma once

#include <climits>
#include <cstdint>

#include "mtd/vela_mtd.h"

inline constexpr const char kBackupDirName[] = "b@ckup";

// The copy of record's partition in "b@ckup"; false, logged under szFn,
// when the path does not fit.
bool UPDTBackupFileOf(const char *szFn, const FIS_DIRECTORY_RECORD &record, char (&szFile)[PATH_MAX]);

// 0 when every partition of the directory was copied, -1 otherwise.
int UPDTBackupOldPartition(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
// Restores every row of grgPatchInfo marked for writing from its copy, at
// the place and with the entry pDirectory gives. Every marked row is tried;
// 0 when all were restored, -1 when any was not.
int UPDTRollBack(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
