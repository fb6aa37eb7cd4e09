#include "updater/common/run_lock.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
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
// A program that takes no lock holds it shared only while it writes a line
// or two. An updater waits as long as nothing but such programs hold it, in
// steps, up to this bound, so that one stuck in a write to a disk that
// does not answer cannot keep every update out; another updater, which
// holds it exclusively for its whole run, gets its answer at once.
constexpr auto kSharedHolderWait = std::chrono::seconds(5);
constexpr useconds_t kRetryStepUs = 10000;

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

bool TryLock(int fd, int operation)
{
    int rc;
    while ((rc = flock(fd, operation | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

// Whether the lock that fd could not have exclusively is held by shared
// holders only: then fd gets it shared too, and lets go at once.
bool OnlySharedHolders(int fd)
{
    if (!TryLock(fd, LOCK_SH)) {
        return false;
    }
    (void)flock(fd, LOCK_UN);
    return true;
}

// How the exclusive lock was sought.
enum class LOCK_TAKEN {
    Taken,
    HeldByUpdater,  // another updater holds it
    HeldShared,     // programs that take no lock held it for the whole wait
    Failed,         // errno tells why
};

LOCK_TAKEN LockExclusive(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kSharedHolderWait;
    while (!TryLock(fd, LOCK_EX)) {
        if (errno != EWOULDBLOCK) {
            return LOCK_TAKEN::Failed;
        }
        if (!OnlySharedHolders(fd)) {
            return errno == EWOULDBLOCK ? LOCK_TAKEN::HeldByUpdater : LOCK_TAKEN::Failed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return LOCK_TAKEN::HeldShared;
        }
        usleep(kRetryStepUs);
    }
    return LOCK_TAKEN::Taken;
}

// The same words in syslog and on standard error: whoever started the
// updater by hand sees why it did nothing. The format may use %m.
[[gnu::format(printf, 2, 3)]] UPDT_RESULT RefuseRun(int line, const char *szFormat, ...)
{
    char szWhy[256];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szWhy, sizeof(szWhy), szFormat, args);
    va_end(args);
    syslog(LOG_ERR, "%s:%d %s", kSourceName, line, szWhy);
    fprintf(stderr, "%s: %s\n", kSourceName, szWhy);
    return UPDT_RESULT_BUSY;
}

// Shared, so that programs that take no lock never keep one another out.
// Anything at the name but root's own lock file holds no updater, which
// would replace it first. Otherwise the file is opened as an updater opens
// it, made when there is none yet (as before the first update since the
// appliance started), so that a program and an updater starting at the
// same moment meet on one lock. False (hold nothing, write nothing) when an
// updater holds it, or when that cannot be told.
bool ShareLock(vela::UniqueFd *pShared)
{
    struct stat st;
    if (lstat(kRunLockFile, &st) == 0 ? !IsOwnLockFile(st) : errno == ENOTDIR) {
        return true;
    }
    vela::UniqueFd fd = OpenLockFile();
    if (!fd.valid() || !TryLock(fd.get(), LOCK_SH)) {
        return false;
    }
    *pShared = std::move(fd);
    return true;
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
        return RefuseRun(__LINE__, "cannot take the lock %s [%m]: nothing was done", kRunLockFile);
    }
    switch (LockExclusive(fd.get())) {
    case LOCK_TAKEN::Taken:
        break;
    case LOCK_TAKEN::HeldByUpdater:
        return RefuseRun(__LINE__, "another updater is running (lock %s is held): nothing was done", kRunLockFile);
    case LOCK_TAKEN::HeldShared:
        return RefuseRun(__LINE__,
                         "programs that take no lock held %s longer than the updater waits (%lld s): nothing was done",
                         kRunLockFile, static_cast<long long>(kSharedHolderWait.count()));
    case LOCK_TAKEN::Failed:
        return RefuseRun(__LINE__, "cannot take the lock %s [%m]: nothing was done", kRunLockFile);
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

bool UPDTWriteUnlessAnUpdaterRuns(const std::function<void()> &write)
{
    const int error = errno;
    vela::UniqueFd shared;
    const bool fFree = ShareLock(&shared);
    errno = error;
    if (!fFree) {
        return false;
    }
    write();
    return true;
}
