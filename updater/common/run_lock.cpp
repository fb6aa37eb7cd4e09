#include "updater/common/run_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/scoped.h"
#include "updater/common/log.h"
#include "updater/common/result_codes.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr mode_t kRunDirMode = 0755;
constexpr mode_t kLockMode = 0600;
// Bits that would let another user open the file and so hold the lock.
constexpr mode_t kForeignAccess = 077;

// The held lock, for the life of the process.
vela::UniqueFd gRunLock;

// A forked child shares the lock's open file: a child that outlived the
// updater (the decompression, a hook) would keep the lock taken. Every
// child lets go of its copy; the parent's stays.
void ForgetInChild()
{
    gRunLock.reset();
}

bool IsOwnLockFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & kForeignAccess) == 0;
}

// Whatever else stands at the name (a link, a FIFO, a file another user
// made or may open) goes, never followed, and the file is made afresh.
bool ClearForeignName()
{
    struct stat st;
    if (lstat(kRunLockFile, &st) != 0) {
        return errno == ENOENT;
    }
    if (IsOwnLockFile(st)) {
        return true;
    }
    UPDT_LOG("remove %s: not a lock file of root's", kRunLockFile);
    return unlink(kRunLockFile) == 0 || errno == ENOENT;
}

vela::UniqueFd OpenLockFile()
{
    if (mkdir(kRunLockDir, kRunDirMode) != 0 && errno != EEXIST) {
        return vela::UniqueFd();
    }
    if (!ClearForeignName()) {
        return vela::UniqueFd();
    }
    // O_NONBLOCK: a FIFO put there since never holds the run; it is
    // refused below like anything else that is not the lock file.
    vela::UniqueFd fd(open(kRunLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return vela::UniqueFd();
    }
    if (!IsOwnLockFile(st)) {
        errno = EPERM;
        return vela::UniqueFd();
    }
    return fd;
}

// False with errno telling why (EWOULDBLOCK: another process holds it).
bool LockExclusive(int fd)
{
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

}  // namespace

UPDT_RESULT UPDTTakeRunLock()
{
    if (gRunLock.valid()) {
        return UPDT_RESULT_OK;
    }
    const int error = errno;
    vela::UniqueFd fd = OpenLockFile();
    if (!fd.valid()) {
        UPDT_LOG("cannot take the lock %s [%m]: nothing was done", kRunLockFile);
        return UPDT_RESULT_BUSY;
    }
    if (!LockExclusive(fd.get())) {
        if (errno == EWOULDBLOCK) {
            UPDT_LOG("another updater is running (lock %s is held): nothing was done", kRunLockFile);
        } else {
            UPDT_LOG("cannot take the lock %s [%m]: nothing was done", kRunLockFile);
        }
        return UPDT_RESULT_BUSY;
    }
    static const bool fChildrenForget = pthread_atfork(nullptr, nullptr, ForgetInChild) == 0;
    if (!fChildrenForget) {
        UPDT_LOG("children may hold the lock %s after the updater ended", kRunLockFile);
    }
    gRunLock = std::move(fd);
    // The lock leaves no trace: later messages that print the current
    // errno print what they always have.
    errno = error;
    return UPDT_RESULT_OK;
}
