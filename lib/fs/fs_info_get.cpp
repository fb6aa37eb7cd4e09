/*
 * Builds one record per requested mount point from the mount table. Each table entry whose mount
 * point is in the caller's list gets a record with its device, access, sizes, inode counts and
 * file system type. FSInfoGetAll opens the table, allocates one slot per list item and passes both
 * to FSInfoCollect. FSInfoGet wraps it for a single path. Records are malloc'ed and each one is
 * freed with FSInfoFree; list items that match no entry keep a NULL slot.
 */
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <syslog.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "fs/mount_table.h"

namespace {
constexpr const char kSourceName[] = "fs_info_get";
// getmntent_r splits one table line in this buffer, and the entry's fields point into it.
constexpr int kMountLineSize = 4096;
constexpr int kOneItemListSize = 1024;

struct FS_TYPE_MAGIC {
    uint32_t magic;
    int32_t type;
};

// The mount type "ext4" and "fuse.glusterfs" decide before these.
constexpr FS_TYPE_MAGIC kTypeByMagic[] = {
    {0x4D44, FS_TYPE_FAT},          {0xEF53, FS_TYPE_EXT3},        {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS},    {0x2FC12FC1, FS_TYPE_ZFS},     {0x5346544E, FS_TYPE_NTFS},
    {0x65735546, FS_TYPE_NTFS},     {0xFF534D42, FS_TYPE_CIFS},    {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},      {0x15013346, FS_TYPE_UDF},     {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},     {0x6969, FS_TYPE_NFS},         {0x2011BAB0, FS_TYPE_EXFAT},
};

struct MountsCloser {
    void operator()(FILE *pFile) const { endmntent(pFile); }
};

// Read-only when the options start with "ro" or contain "corrupt" anywhere; everything else is
// read-write.
int32_t AccessOf(const char *szOptions)
{
    return strncmp(szOptions, "ro", 2) == 0 || strstr(szOptions, "corrupt") != nullptr ? FS_ACCESS_RO
                                                                                       : FS_ACCESS_RW;
}

// The index of the item equal to szMountPoint, searched from iStart round
// the list once; -1 when none.
int FindMountPoint(STR_LIST *pList, const char *szMountPoint, int iStart)
{
    // Starting at the last match means a table in the same order as the list costs one comparison
    // per entry, and the modulo wraps back to the start. An empty list never enters the loop, so
    // the modulo never divides by zero.
    for (int step = 0; step < pList->count; ++step) {
        int i = (iStart + step) % pList->count;
        const char *szItem = VLIBCListGet(pList, i);
        if (szItem != nullptr && strcmp(szItem, szMountPoint) == 0) {
            return i;
        }
    }
    return -1;
}

// A record of the entry, or nullptr with *pfOutOfMemory set when none
// could be allocated; nullptr alone when the entry gets no record.
FS_INFO *MakeRecord(const mntent &entry, const char *szRequested, StatfsFunction statfsFn,
                    bool *pfOutOfMemory)
{
    // The record is freed on every early return below, so a statfs failure or an unknown type
    // leaves nothing behind.
    vela::UniqueFsInfo info(static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO))));
    if (!info) {
        syslog(LOG_ERR, "%s:%d Failed to calloc for %s", kSourceName, __LINE__, szRequested);
        *pfOutOfMemory = true;
        return nullptr;
    }
    // The record carries the path as the caller listed it; snprintf cuts both texts to their
    // fields.
    snprintf(info->szMountPath, sizeof(info->szMountPath), "%s", szRequested);
    snprintf(info->szDevice, sizeof(info->szDevice), "%s", entry.mnt_fsname);
    info->access = AccessOf(entry.mnt_opts);

    // The full mount point, not the field that may have been cut.
    struct statfs st {};
    if (statfsFn(entry.mnt_dir, &st) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to statfs %s", kSourceName, __LINE__, szRequested);
        return nullptr;
    }
    // A type known by neither the mount name nor the magic gets no record; the slot stays NULL,
    // and this does not count as an error.
    int32_t type = FSTypeOf(entry.mnt_type, static_cast<uint32_t>(st.f_type));
    if (type < 0) {
        return nullptr;
    }
    const int64_t blockSize = static_cast<int32_t>(st.f_bsize);
    info->cbAvail = static_cast<uint64_t>(blockSize) * static_cast<uint64_t>(st.f_bavail);
    info->cbTotal = static_cast<uint64_t>(blockSize) * static_cast<uint64_t>(st.f_blocks);
    info->cInodeFree = static_cast<uint64_t>(st.f_ffree);
    info->cInodeTotal = static_cast<uint64_t>(st.f_files);
    info->type = type;
    return info.release();
}

// Frees every slot and clears it, so the array holds no freed pointers afterwards.
void FreeRecords(FS_INFO **rgpFSInfo, int cSlots)
{
    for (int i = 0; i < cSlots; ++i) {
        FSInfoFree(rgpFSInfo[i]);
        rgpFSInfo[i] = nullptr;
    }
}

}  // namespace

int32_t FSTypeOf(const char *szMountType, uint32_t magic)
{
    // An "ext4" mount never reaches the magic table; another mount type with magic 0x4D44 gets
    // FS_TYPE_FAT from the first row.
    if (strcmp(szMountType, "ext4") == 0) {
        return FS_TYPE_EXT4;
    }
    if (strcmp(szMountType, "fuse.glusterfs") == 0) {
        return FS_TYPE_GLUSTERFS;
    }
    for (const FS_TYPE_MAGIC &row : kTypeByMagic) {
        if (row.magic == magic) {
            return row.type;
        }
    }
    return -1;
}

// The statfs function comes in as a parameter; FSInfoGetAll passes the system statfs.
int FSInfoCollect(FILE *pMounts, STR_LIST *pList, FS_INFO **rgpFSInfo, StatfsFunction statfsFn)
{
    mntent entry{};
    char szLine[kMountLineSize];
    int iLastMatch = 0;
    while (getmntent_r(pMounts, &entry, szLine, sizeof(szLine)) != nullptr) {
        // aufs entries are skipped before any list lookup.
        if (strcmp(entry.mnt_type, "aufs") == 0) {
            continue;
        }
        // Example: with the list {"/a", "/b"} and the table listing /a and then /b, /a is found at
        // index 0; the next search starts at 0 and finds /b at step 1.
        int i = FindMountPoint(pList, entry.mnt_dir, iLastMatch);
        if (i < 0) {
            continue;
        }
        iLastMatch = i;
        // A mount point listed twice: the later entry describes what is
        // mounted there now, so it replaces the earlier record.
        FSInfoFree(rgpFSInfo[i]);
        bool fOutOfMemory = false;
        // A NULL record without the memory flag (a statfs failure or an unknown type) just leaves
        // the slot empty, and any earlier record for the slot has already been freed.
        rgpFSInfo[i] = MakeRecord(entry, VLIBCListGet(pList, i), statfsFn, &fOutOfMemory);
        if (fOutOfMemory) {
            VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
            // Every record so far is freed and the array is left all NULL; FSInfoGetAll then frees
            // the array itself.
            FreeRecords(rgpFSInfo, pList->count);
            return -1;
        }
    }
    // Only filled slots are counted, so the count can be smaller than the list.
    int cRecords = 0;
    for (int i = 0; i < pList->count; ++i) {
        cRecords += rgpFSInfo[i] != nullptr ? 1 : 0;
    }
    return cRecords;
}

int FSInfoGetAll(STR_LIST *pList, FS_INFO ***rgpFSInfo)
{
    if (pList == nullptr || rgpFSInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d null input found in FSInfoGetAll()", kSourceName, __LINE__);
        if (rgpFSInfo != nullptr) {
            *rgpFSInfo = nullptr;
        }
        return -1;
    }
    *rgpFSInfo = nullptr;
    // The deleter runs endmntent on every return.
    std::unique_ptr<FILE, MountsCloser> mounts(setmntent(SZF_PROC_MOUNTS, "r"));
    if (!mounts) {
        syslog(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m", kSourceName, __LINE__);
        return -1;
    }
    // At least one slot, so that an empty list still yields an array.
    size_t cSlots = pList->count > 0 ? static_cast<size_t>(pList->count) : 1;
    vela::UniqueMalloc<FS_INFO *> array(static_cast<FS_INFO **>(calloc(cSlots, sizeof(FS_INFO *))));
    if (!array) {
        syslog(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array", kSourceName, __LINE__);
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // On failure the array is freed when array goes out of scope, and *rgpFSInfo stays NULL.
    int cRecords = FSInfoCollect(mounts.get(), pList, array.get(), statfs);
    if (cRecords < 0) {
        return -1;
    }
    *rgpFSInfo = array.release();
    // The count is returned while the array keeps pList->count slots, NULLs included, so callers
    // index it by list position.
    return cRecords;
}

int FSInfoGet(const char *szPath, FS_INFO **ppInfo)
{
    if (szPath == nullptr || ppInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameter", kSourceName, __LINE__);
        return -1;
    }
    vela::UniqueList list(kOneItemListSize);
    if (!list || VLIBCListAppend(list.address(), szPath) < 0) {
        return -1;
    }
    FS_INFO **rgpFSInfo = nullptr;
    // The path is matched exactly against table mount points, so a path below a mount point gives
    // 0 and a NULL rgpFSInfo[0].
    int result = FSInfoGetAll(list.get(), &rgpFSInfo);
    // Every failure of FSInfoGetAll leaves rgpFSInfo NULL, so this one check covers them all.
    if (rgpFSInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL", kSourceName, __LINE__);
        return -1;
    }
    *ppInfo = rgpFSInfo[0];
    // Only the array is freed; the record passes to the caller, who frees it with FSInfoFree.
    free(rgpFSInfo);
    return result;
}

// free accepts NULL, so empty slots can be passed here.
void FSInfoFree(FS_INFO *pInfo)
{
    free(pInfo);
}
