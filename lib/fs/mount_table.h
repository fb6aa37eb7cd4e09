// The mount-table readers behind FSInfoGetAll and VELAFSPathEnum, open to
// any stream so that they can be exercised on tables of the tests' making.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/vfs.h>

#include "fs/vela_fs.h"

using StatfsFunction = int (*)(const char *szPath, struct statfs *pStat);

// The FS_TYPE of a mount, or -1 for a file system without a record.
int32_t FSTypeOf(const char *szMountType, uint32_t magic);

// Fills rgpFSInfo (one zeroed slot per item of pList) from the mount table
// in pMounts. The number of records present, or -1 when a record could not
// be allocated (every record is then released and its slot emptied).
int FSInfoCollect(FILE *pMounts, STR_LIST *pList, FS_INFO **rgpFSInfo, StatfsFunction statfsFn);

// Appends the mount points of pMounts that pass pFilter to *ppList.
void FSPathEnumCollect(FILE *pMounts, const FS_PATH_ENUM_FILTER *pFilter, STR_LIST **ppList);
