/*
 * Reports the bytes free to unprivileged users on the file system that holds a path, or 0 on any
 * failure.
 */
#include <sys/vfs.h>
#include <syslog.h>

#include "fs/vela_fs.h"

namespace {
constexpr const char kSourceName[] = "fs_get_fs_avail_size";
}

uint64_t VELAFSGetFSAvailSize(const char *szPath)
{
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", kSourceName, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (statfs(szPath, &st) != 0) {
        return 0;
    }
    // Block size times available blocks, computed in 64 bits so that large volumes do not
    // overflow.
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
