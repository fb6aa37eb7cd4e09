/*
 * Makes a path durable by walking it depth first and fsyncing each regular file and directory,
 * children before the directory that names them, and then the path's parent. Sync opens the parent
 * and the path, and SyncOpen decides what to do for each open descriptor. SyncDirectory lists a
 * directory's names through ListEntries before SyncAt opens and syncs each of them. The device of
 * the top path is carried down so that other mounts are skipped, and the depth is carried to stop
 * deep nesting.
 */
#include "updater/common/durable.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/scoped.h"
#include "updater/common/log.h"

namespace {

constexpr const char kSourceName[] = "updater";
// Levels below the path that are walked; what the run writes is two deep
// at most ("VelaUpgradePackages/<package>/<file>" and the like).
constexpr int kMaxDepth = 32;
// O_NONBLOCK keeps the open from waiting if a FIFO has replaced a name between the stat and the
// open; O_NOFOLLOW refuses a link.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool SyncAt(int parentFd, const char *szName, dev_t dev, int depth, bool fDropCache);

// The names of the directory's entries, read whole before any is opened.
bool ListEntries(int dirFd, std::vector<std::string> *pNames)
{
    // fdopendir takes over the descriptor it is given, and closedir closes it. So a second
    // descriptor of the same directory is opened, leaving dirFd to its caller.
    vela::UniqueFd copy(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *pDir = copy.valid() ? fdopendir(copy.get()) : nullptr;
    if (pDir == nullptr) {
        return false;
    }
    copy.release();
    errno = 0;
    // errno is reset before each readdir because a null return means either the end or an error,
    // told apart only by errno.
    for (const struct dirent *pEntry; (pEntry = readdir(pDir)) != nullptr; errno = 0) {
        const std::string_view name = pEntry->d_name;
        if (name != "." && name != "..") {
            pNames->emplace_back(name);
        }
    }
    const int error = errno;
    closedir(pDir);
    errno = error;
    return error == 0;
}

// The entries first, then the directory that names them.
bool SyncDirectory(int dirFd, dev_t dev, int depth, bool fDropCache)
{
    std::vector<std::string> names;
    // More than 32 levels below the top path fails the walk with ELOOP.
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    if (!ListEntries(dirFd, &names)) {
        return false;
    }
    for (const std::string &name : names) {
        if (!SyncAt(dirFd, name.c_str(), dev, depth + 1, fDropCache)) {
            return false;
        }
    }
    return fsync(dirFd) == 0;
}

bool SyncOpen(int fd, const struct stat &st, dev_t dev, int depth, bool fDropCache)
{
    if (S_ISDIR(st.st_mode)) {
        // A file system mounted below is not the one being made durable.
        return st.st_dev != dev || SyncDirectory(fd, dev, depth, fDropCache);
    }
    if (fsync(fd) != 0) {
        return false;
    }
    if (fDropCache) {
        // Clean once synced: every page can go.
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    return true;
}

bool SyncAt(int parentFd, const char *szName, dev_t dev, int depth, bool fDropCache)
{
    struct stat st;
    if (fstatat(parentFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // Links, FIFOs, devices and sockets are skipped and count as success.
        return true;
    }
    vela::UniqueFd fd(openat(parentFd, szName, kOpenFlags));
    // What the name holds now is what is synced.
    return fd.valid() && fstat(fd.get(), &st) == 0 && SyncOpen(fd.get(), st, dev, depth, fDropCache);
}

std::string ParentOf(std::string_view path)
{
    // For example, "/a/b/" gives end 3 and slash 2, so "/a"; "b" gives "."; "/b" gives "/"; "///"
    // gives "/".
    const size_t end = path.find_last_not_of('/');
    const size_t slash = end == std::string_view::npos ? std::string_view::npos : path.rfind('/', end);
    if (slash == std::string_view::npos) {
        return end == std::string_view::npos ? "/" : ".";
    }
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

bool Sync(const char *szPath, bool fDropCache)
{
    if (szPath == nullptr || *szPath == '\0') {
        errno = EINVAL;
        return false;
    }
    const std::string parent = ParentOf(szPath);
    vela::UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    vela::UniqueFd fd;
    bool fSynced = false;
    if (parentFd.valid() && lstat(szPath, &st) == 0) {
        fd.reset(open(szPath, kOpenFlags));
        // A path that is neither a regular file nor a directory counts as synced itself, and only
        // its parent is synced. The path's own st_dev sets the device for the whole walk.
        fSynced = !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
                  (fd.valid() && fstat(fd.get(), &st) == 0 && SyncOpen(fd.get(), st, st.st_dev, 0, fDropCache));
    }
    // The parent is synced last, so the path's own name is durable too.
    fSynced = fSynced && fsync(parentFd.get()) == 0;
    if (!fSynced) {
        const int error = errno;
        UPDT_LOG("fail to sync %s: (%d) %s", szPath, error, strerror(error));
        errno = error;
    }
    return fSynced;
}

}  // namespace

bool UPDTSyncPath(const char *szPath)
{
    return Sync(szPath, false);
}

bool UPDTSyncAndDropCache(const char *szPath)
{
    return Sync(szPath, true);
}
