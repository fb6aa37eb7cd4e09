/*
 * Lists mount points from the kernel mount table into a caller's string list, optionally keeping
 * only those under a path prefix and with a chosen access mode. VELAFSPathEnum opens /proc/mounts
 * with setmntent and holds the stream in a unique_ptr whose deleter calls endmntent. It then hands
 * the stream to FSPathEnumCollect, which reads it entry by entry, drops aufs mounts and any that
 * PassesFilter rejects, and appends the rest in table order.
 */
#include <cstring>
#include <memory>
#include <mntent.h>
#include <syslog.h>

#include "fs/mount_table.h"

namespace {
constexpr const char kSourceName[] = "fs_path_enum";
constexpr int kMountLineSize = 4096;

struct MountsCloser {
    void operator()(FILE *pFile) const { endmntent(pFile); }
};

// The prefix test compares only the prefix's own length, so prefix "/vol" also keeps "/volume1".
bool PassesFilter(const mntent &entry, const FS_PATH_ENUM_FILTER *pFilter)
{
    if (pFilter == nullptr) {
        return true;
    }
    if (pFilter->szPrefix != nullptr &&
        strncmp(entry.mnt_dir, pFilter->szPrefix, strlen(pFilter->szPrefix)) != 0) {
        return false;
    }
    // With nonzero flags, a mount is kept only when its mode matches a set bit; flags with neither
    // bit set keep nothing.
    if (pFilter->flags == 0) {
        return true;
    }
    // Only the first two characters of the options decide the mode, e.g. "rw,noatime" counts as
    // read-write.
    bool fReadOnly = strncmp(entry.mnt_opts, "ro", 2) == 0;
    bool fReadWrite = strncmp(entry.mnt_opts, "rw", 2) == 0;
    return (fReadOnly && (pFilter->flags & FS_PATH_ENUM_RO) != 0) ||
           (fReadWrite && (pFilter->flags & FS_PATH_ENUM_RW) != 0);
}
}  // namespace

void FSPathEnumCollect(FILE *pMounts, const FS_PATH_ENUM_FILTER *pFilter, STR_LIST **ppList)
{
    mntent entry{};
    char szLine[kMountLineSize];
    while (getmntent_r(pMounts, &entry, szLine, sizeof(szLine)) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0 || !PassesFilter(entry, pFilter)) {
            continue;
        }
        VLIBCListAppend(ppList, entry.mnt_dir);
    }
}

int VELAFSPathEnum(const FS_PATH_ENUM_FILTER *pFilter, STR_LIST **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        syslog(LOG_DEBUG, "%s:%d bad parameter", kSourceName, __LINE__);
        return -1;
    }
    std::unique_ptr<FILE, MountsCloser> mounts(setmntent(SZF_PROC_MOUNTS, "r"));
    if (!mounts) {
        syslog(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m", kSourceName, __LINE__);
        return -1;
    }
    FSPathEnumCollect(mounts.get(), pFilter, ppList);
    return 0;
}
