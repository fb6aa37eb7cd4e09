// Mounted file systems, free room, mount-point lists and directory creation.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "core/vlibc_list.h"

inline constexpr const char SZF_PROC_MOUNTS[] = "/proc/mounts";

enum FS_ACCESS : int32_t {
    FS_ACCESS_RW = 1,
    FS_ACCESS_RO = 2,  // also a read-write mount marked corrupt
};

enum FS_TYPE : int32_t {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT3 = 1,  // ext2, ext3 (any mount type but "ext4") and tmpfs
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,  // also plain FUSE
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
};

struct FS_INFO {
    char szMountPath[256];
    char szDevice[256];
    uint64_t cbAvail;
    uint64_t cbTotal;
    int32_t access;  // FS_ACCESS
    int32_t type;    // FS_TYPE
    uint64_t cInodeFree;
    uint64_t cInodeTotal;
};

struct FS_PATH_ENUM_FILTER {
    const char *szPrefix;  // NULL: every mount point
    int32_t flags;         // FS_PATH_ENUM_*; 0 keeps all
};

enum : int32_t {
    FS_PATH_ENUM_RW = 0x1,
    FS_PATH_ENUM_RO = 0x2,
};

// Records of the mount points listed in pList, one slot per item (NULL where
// none was made) in a heap array stored at *rgpFSInfo. The number of records
// in the array, or -1 (*rgpFSInfo then NULL).
int FSInfoGetAll(STR_LIST *pList, FS_INFO ***rgpFSInfo);
// The record of one mount point at *ppInfo (NULL when none); the result of
// FSInfoGetAll, or -1 with *ppInfo untouched.
int FSInfoGet(const char *szPath, FS_INFO **ppInfo);
void FSInfoFree(FS_INFO *pInfo);

namespace vela {
struct FsInfoFreer {
    void operator()(FS_INFO *pInfo) const { FSInfoFree(pInfo); }
};
// A record of FSInfoGet or FSInfoGetAll, released with FSInfoFree.
using UniqueFsInfo = std::unique_ptr<FS_INFO, FsInfoFreer>;
}  // namespace vela

// Bytes available to unprivileged users on the file system of szPath; 0 for
// a NULL path or a failed statfs.
uint64_t VELAFSGetFSAvailSize(const char *szPath);

// Appends the mount points that pass pFilter (NULL: all) in mount-table
// order. 0, or -1.
int VELAFSPathEnum(const FS_PATH_ENUM_FILTER *pFilter, STR_LIST **ppList);

// Creates szPath and its missing parents. fReplace: unlink non-directories
// in the way. uid/gid -1: not given; mode -1: 0777 under the umask.
// *pszStop: where the last component handled ends. 0, or -1.
int VELAFSMkdirP(const char *szPath, const char **pszStop, int32_t fReplace, uid_t uid, gid_t gid,
                 mode_t mode);
