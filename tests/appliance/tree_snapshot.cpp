/*
 * Records every entry below a host directory into a TreeSnapshot, keyed by the prefix plus the
 * relative path. SnapshotTree opens the root and notes its device. Walk then descends through
 * directory descriptors, skipping entries on other devices so that mounts on top are left out, and
 * never follows symlinks.
 */
#include "appliance/tree_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vela::appliance {
namespace {

long long Ns(const timespec &ts)
{
    // Folds the timestamp into one number for comparison: 2 s and 5 ns give 2000000005.
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void Walk(int dirFd, dev_t dev, const std::string &prefix, TreeSnapshot *pSnapshot)
{
    // On success the DIR takes over dirFd and closedir releases it, so only this failure path
    // closes the descriptor by hand.
    DIR *pDir = fdopendir(dirFd);
    if (pDir == nullptr) {
        close(dirFd);
        return;
    }
    while (dirent *pEntry = readdir(pDir)) {
        if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0) {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev) {
            continue;
        }
        std::string path = prefix + "/" + pEntry->d_name;
        pSnapshot->emplace(path, TreeEntry{st.st_mode, st.st_rdev, st.st_ino, st.st_size, Ns(st.st_mtim),
                                           Ns(st.st_ctim)});
        if (S_ISDIR(st.st_mode)) {
            int childFd = openat(dirfd(pDir), pEntry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd >= 0) {
                Walk(childFd, dev, path, pSnapshot);
            }
        }
    }
    closedir(pDir);
}

}  // namespace

void SnapshotTree(const std::string &hostDir, const std::string &prefix, TreeSnapshot *pSnapshot)
{
    int fd = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    // A prefix of "/" becomes "" so that paths read "/etc" rather than "//etc".
    Walk(fd, st.st_dev, prefix == "/" ? "" : prefix, pSnapshot);
}

}  // namespace vela::appliance
