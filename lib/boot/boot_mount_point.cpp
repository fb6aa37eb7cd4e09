#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "boot/vela_boot.h"
#include "core/scoped.h"

namespace {

constexpr const char kSourceName[] = "boot/boot_mount_point";
constexpr mode_t kMountPointMode = 0777;
// Levels of a foreign tree at the mount point's name that are removed; a
// deeper one is left and the mount point not made.
constexpr int kMaxDepth = 16;

bool RemoveTree(int parentFd, const char *szName, dev_t dev, int depth);

// The names of the directory's entries, read whole before any is removed.
bool ListEntries(int dirFd, std::vector<std::string> &names)
{
    vela::UniqueFd copy(dup(dirFd));
    DIR *pDir = copy.valid() ? fdopendir(copy.get()) : nullptr;
    if (pDir == nullptr) {
        return false;
    }
    copy.release();
    errno = 0;
    for (const struct dirent *pEntry; (pEntry = readdir(pDir)) != nullptr; errno = 0) {
        const std::string_view name = pEntry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    const bool fRead = errno == 0;
    closedir(pDir);
    return fRead;
}

// Removes what the directory holds: a link is removed, never followed, and
// a directory on another file system (a mount) is never entered.
bool EmptyDirectory(int dirFd, dev_t dev, int depth)
{
    std::vector<std::string> names;
    if (depth > kMaxDepth || !ListEntries(dirFd, names)) {
        return false;
    }
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        const bool fRemoved = S_ISDIR(st.st_mode) ? RemoveTree(dirFd, name.c_str(), dev, depth + 1)
                                                  : unlinkat(dirFd, name.c_str(), 0) == 0;
        if (!fRemoved) {
            return false;
        }
    }
    return true;
}

bool RemoveTree(int parentFd, const char *szName, dev_t dev, int depth)
{
    vela::UniqueFd dir(openat(parentFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir.valid() || fstat(dir.get(), &st) != 0 || st.st_dev != dev) {
        return false;
    }
    return EmptyDirectory(dir.get(), dev, depth) && unlinkat(parentFd, szName, AT_REMOVEDIR) == 0;
}

// Only a directory of root's may stay: another user could swap anything of
// theirs for a link between the check and the mount.
bool IsRootDirectory(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0;
}

bool RemoveForeignName(int parentFd, const char *szName, const struct stat &parent, const struct stat &st)
{
    if (!S_ISDIR(st.st_mode)) {
        return unlinkat(parentFd, szName, 0) == 0;
    }
    // Something mounted there is not the updater's to empty.
    return st.st_dev == parent.st_dev && RemoveTree(parentFd, szName, parent.st_dev, 0);
}

int PrepareIn(int parentFd, const char *szName)
{
    struct stat parent;
    struct stat st;
    if (fstat(parentFd, &parent) != 0) {
        return -1;
    }
    if (fstatat(parentFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (IsRootDirectory(st)) {
            return 0;
        }
        syslog(LOG_ERR, "%s(%d): %s is no directory of root's, removing it", kSourceName, __LINE__,
               SZ_BOOT_MOUNT_POINT);
        if (!RemoveForeignName(parentFd, szName, parent, st)) {
            syslog(LOG_ERR, "%s(%d): failed to remove %s (errno:%d)", kSourceName, __LINE__, SZ_BOOT_MOUNT_POINT,
                   errno);
            return -1;
        }
    } else if (errno != ENOENT) {
        return -1;
    }
    if (mkdirat(parentFd, szName, kMountPointMode) == 0) {
        return 0;
    }
    // Made meanwhile by another holder of the boot device, or planted
    // again: only the first stays.
    return errno == EEXIST && fstatat(parentFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsRootDirectory(st) ? 0
                                                                                                            : -1;
}

}  // namespace

int VELABootPrepareMountPoint()
{
    const std::string_view path = SZ_BOOT_MOUNT_POINT;
    const size_t slash = path.rfind('/');
    const std::string parentPath(path.substr(0, slash));
    const std::string name(path.substr(slash + 1));
    vela::UniqueFd parent(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int result = parent.valid() ? PrepareIn(parent.get(), name.c_str()) : -1;
    if (result != 0) {
        syslog(LOG_ERR, "%s(%d): failed to make %s a directory of its own (errno:%d)", kSourceName, __LINE__,
               SZ_BOOT_MOUNT_POINT, errno);
    }
    return result;
}
