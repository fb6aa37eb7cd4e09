/*
 * Runs a program as a child joined to the caller by one pipe and returns a stdio stream on the
 * parent's end. VLIBCProcPopenV parses the mode, creates the pipe, forks and records the stream
 * and child id in a linked list. VLIBCProcPclose takes the entry out, closes the stream and waits
 * for the child. A spin lock guards the list and is held across fork, so VLIBCProcPopenInit must
 * already have registered the fork child handler that frees it in the child. The child rewires its
 * standard descriptors, closes the ends of earlier listed streams, and execs.
 */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "core/proc_internal.h"
#include "core/scoped.h"
#include "core/vlibc_cred.h"
#include "core/vlibc_error.h"
#include "core/vlibc_proc.h"

namespace {
constexpr const char kSourceName[] = "proc_popen";
constexpr int kExecFailedStatus = 127;
// Failed lock attempts before the spinning thread yields the processor.
constexpr unsigned kSpinsBeforeYield = 65535;

// One open pipe stream and its child; nodes are calloc'ed, pushed at the head of gpPopenList and
// freed by UnlinkStream.
struct POPEN_ENTRY {
    FILE *pFile;
    pid_t pid;
    POPEN_ENTRY *pNext;
};

POPEN_ENTRY *gpPopenList = nullptr;
// 0 when free, 1 when held; changed only through VLIBCPopenListLock and VLIBCPopenListUnlock.
std::atomic<uint32_t> gPopenListLock{0};
static_assert(sizeof(gPopenListLock) == 4, "the list lock is one 32-bit word");

// Where the child's standard error goes in mode r.
enum class ErrorRoute { Null, WithOutput, InsteadOfOutput };

struct PopenMode {
    bool fRead = false;
    bool fWrite = false;
    ErrorRoute errorRoute = ErrorRoute::Null;
    bool fKeepCloseOnExec = false;
    bool fOwnerCredentials = false;
};

// Letters may come in any order, and an unknown letter fails. Exactly one of r and w must appear,
// so "" and "rw" fail. In mode w the child's standard error always goes to the null device,
// whatever B or E said.
bool ParseMode(const char *szMode, PopenMode &mode)
{
    for (const char *pch = szMode; *pch != '\0'; ++pch) {
        switch (*pch) {
        case 'r': mode.fRead = true; break;
        case 'w': mode.fWrite = true; break;
        case 'B': mode.errorRoute = ErrorRoute::WithOutput; break;
        case 'E': mode.errorRoute = ErrorRoute::InsteadOfOutput; break;
        case 'e': mode.fKeepCloseOnExec = true; break;
        case 'p': mode.fOwnerCredentials = true; break;
        default: return false;
        }
    }
    if (mode.fWrite) {
        mode.errorRoute = ErrorRoute::Null;
    }
    return mode.fRead != mode.fWrite;
}

void ClearCloseOnExec(int fd)
{
    // Clearing all descriptor flags drops the FD_CLOEXEC that pipe2 set, so the descriptor
    // survives execv.
    if (fcntl(fd, F_SETFD, 0) != 0) {
        syslog(LOG_ERR, "%s:%d fcntl failed, %m", kSourceName, __LINE__);
    }
}

void PlaceOnto(int fd, int target)
{
    // dup2 onto itself changes nothing, so an end that already sits on the target would keep
    // close-on-exec and vanish at exec unless cleared here; dup2 onto another number makes a copy
    // without the flag.
    if (fd == target) {
        ClearCloseOnExec(fd);
    } else {
        dup2(fd, target);
    }
}

// Mode w puts the pipe on standard input. In mode r it goes on standard output for Null and
// WithOutput, and on standard error for WithOutput and InsteadOfOutput.
void PlaceChildEnd(int fd, const PopenMode &mode)
{
    if (mode.fWrite) {
        PlaceOnto(fd, STDIN_FILENO);
        return;
    }
    if (mode.errorRoute != ErrorRoute::InsteadOfOutput) {
        PlaceOnto(fd, STDOUT_FILENO);
    }
    if (mode.errorRoute != ErrorRoute::Null) {
        PlaceOnto(fd, STDERR_FILENO);
    }
}

// Gives each standard descriptor the pipe did not fill the null device; when that cannot be opened
// they stay as inherited.
void PlaceNullOnRest(const PopenMode &mode)
{
    int fd = open(vela::kDevNull, O_RDWR);
    if (fd < 0) {
        return;
    }
    if (mode.fWrite) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
    } else {
        dup2(fd, STDIN_FILENO);
        if (mode.errorRoute == ErrorRoute::InsteadOfOutput) {
            dup2(fd, STDOUT_FILENO);
        }
        if (mode.errorRoute == ErrorRoute::Null) {
            dup2(fd, STDERR_FILENO);
        }
    }
    // open takes the lowest free number, so an fd of 0 to 2 is now itself a standard descriptor
    // and must stay open.
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

// The child's copy of the list still names the pipes of earlier streams;
// holding their ends would keep those pipes open after their own pclose.
void CloseEarlierStreams()
{
    for (const POPEN_ENTRY *pEntry = gpPopenList; pEntry != nullptr; pEntry = pEntry->pNext) {
        int fd = fileno(pEntry->pFile);
        if (fd > STDERR_FILENO) {
            close(fd);
        }
    }
}

// Runs only in the forked child and never returns. With p, the child first takes the identity of
// the program file's owner. A failed credential switch and a failed execv both end in status 127.
[[noreturn]] void RunChild(const char *szPath, const PopenMode &mode, int childFd,
                           char *const rgszArgv[])
{
    PlaceChildEnd(childFd, mode);
    PlaceNullOnRest(mode);
    CloseEarlierStreams();
    if (!mode.fOwnerCredentials || ResetCredentialsByExecutableImpl(szPath, 1) == 1) {
        execv(szPath, rgszArgv);
    }
    // No exit handlers: the parent's buffered output must not be written
    // a second time by its copy in here.
    _exit(kExecFailedStatus);
}

int WaitForChild(pid_t pid, int &status)
{
    // Retries a wait cut short by a signal; any other failure returns -1 and leaves errno for the
    // caller, which VLIBCProcPclose tests for ECHILD.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

// Takes the node of pStream out of the list, closing the stream on the way.
// The child's id, or -1 when the stream is not listed.
pid_t UnlinkStream(FILE *pStream)
{
    pid_t pid = -1;
    VLIBCPopenListLock();
    // ppEntry points at the link to rewrite, so removing the head node needs no special case.
    for (POPEN_ENTRY **ppEntry = &gpPopenList; *ppEntry != nullptr; ppEntry = &(*ppEntry)->pNext) {
        POPEN_ENTRY *pEntry = *ppEntry;
        if (pEntry->pFile == pStream) {
            fclose(pStream);
            *ppEntry = pEntry->pNext;
            pid = pEntry->pid;
            free(pEntry);
            break;
        }
    }
    VLIBCPopenListUnlock();
    return pid;
}

}  // namespace

// exchange writes 1 and returns the previous value, so only the caller that saw 0 owns the lock.
// After 65536 failed tries the thread yields and counts again. Not reentrant: a holder that calls
// this again spins forever.
void VLIBCPopenListLock()
{
    unsigned cFailed = 0;
    for (;;) {
        if (cFailed > kSpinsBeforeYield) {
            sched_yield();
            cFailed = 0;
        }
        uint32_t old = gPopenListLock.exchange(1, std::memory_order_acquire);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (old == 0) {
            return;
        }
        ++cFailed;
    }
}

void VLIBCPopenListUnlock()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gPopenListLock.store(0, std::memory_order_relaxed);
}

void VLIBCProcPopenInit()
{
    // Only a child handler is registered. The child of a fork made under the list lock starts with
    // the lock free, while the parent drops its own hold after fork returns.
    pthread_atfork(nullptr, nullptr, VLIBCPopenListUnlock);
}

FILE *VLIBCProcPopenV(const char *szPath, const char *szMode, char *const rgszArgv[])
{
    PopenMode mode;
    if (szPath == nullptr || szMode == nullptr || rgszArgv == nullptr || !ParseMode(szMode, mode)) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int rgfd[2];
    // Both ends start close-on-exec, so neither leaks into programs that other threads exec; only
    // the placed copies, and the parent's end without e, lose the flag.
    if (pipe2(rgfd, O_CLOEXEC) != 0) {
        VLIBC_SET_ERROR(ERR_GENERIC_FAILURE);
        return nullptr;
    }
    // In mode r the parent reads rgfd[0] and the child writes rgfd[1]; mode w is the other way
    // round. The owners close both ends on every early return.
    vela::UniqueFd parentEnd(mode.fRead ? rgfd[0] : rgfd[1]);
    vela::UniqueFd childEnd(mode.fRead ? rgfd[1] : rgfd[0]);
    vela::UniqueMalloc<POPEN_ENTRY> entry(static_cast<POPEN_ENTRY *>(calloc(1, sizeof(POPEN_ENTRY))));
    if (!entry) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    // Holding the lock across fork keeps the child's copy of the list, which CloseEarlierStreams
    // walks, from being caught halfway through a change.
    VLIBCPopenListLock();
    entry->pid = fork();
    VLIBCPopenListUnlock();
    if (entry->pid == 0) {
        RunChild(szPath, mode, childEnd.get(), rgszArgv);
    }
    // The parent drops the child's end, or its reads would never see end of file after the child
    // exits.
    childEnd.reset();
    if (entry->pid < 0) {
        VLIBC_SET_ERROR(ERR_FORK_FAILED);
        return nullptr;
    }

    // Without e, programs the parent runs later inherit the parent's end.
    if (!mode.fKeepCloseOnExec) {
        ClearCloseOnExec(parentEnd.get());
    }
    entry->pFile = fdopen(parentEnd.get(), mode.fRead ? "r" : "w");
    if (entry->pFile == nullptr) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        // The child is ended and reaped, not left behind as a zombie; a
        // child that ignores its closed pipe (or never touches it) would
        // otherwise hold this wait forever.
        parentEnd.reset();
        kill(entry->pid, SIGKILL);
        int status = 0;
        WaitForChild(entry->pid, status);
        return nullptr;
    }
    // The stream now owns the descriptor, and fclose in UnlinkStream closes it.
    parentEnd.release();

    FILE *pFile = entry->pFile;
    VLIBCPopenListLock();
    entry->pNext = gpPopenList;
    gpPopenList = entry.release();
    VLIBCPopenListUnlock();
    return pFile;
}

// Collects the NULL-terminated variadic strings into an argv with szPath as argv[0]: ("/bin/ls",
// "r", "-l", NULL) counts cArgs 1 and builds {"/bin/ls", "-l", NULL}.
FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...)
{
    if (szPath == nullptr || szMode == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    va_list args;
    va_start(args, szMode);
    size_t cArgs = 0;
    while (va_arg(args, const char *) != nullptr) {
        ++cArgs;
    }
    va_end(args);

    // cArgs + 2 slots leave room for argv[0] and the terminator.
    vela::UniqueMalloc<char *> argv(static_cast<char **>(malloc((cArgs + 2) * sizeof(char *))));
    if (!argv) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    argv.get()[0] = const_cast<char *>(szPath);
    va_start(args, szMode);
    for (size_t i = 1; i <= cArgs; ++i) {
        argv.get()[i] = const_cast<char *>(va_arg(args, const char *));
    }
    va_end(args);
    argv.get()[cArgs + 1] = nullptr;
    return VLIBCProcPopenV(szPath, szMode, argv.get());
}

int VLIBCProcPclose(FILE *pStream)
{
    if (pStream == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // UnlinkStream closes the stream before the wait, so a mode w child sees end of file on its
    // input and can finish.
    pid_t pid = UnlinkStream(pStream);
    if (pid < 0) {
        VLIBC_SET_ERROR(ERR_CHILD_NOT_FOUND);
        return -1;
    }
    int status = 0;
    if (WaitForChild(pid, status) != 0) {
        // A child that can no longer be waited for counts as status 0.
        if (errno == ECHILD) {
            return 0;
        }
        VLIBC_SET_ERROR(ERR_CHILD_NOT_FOUND);
        return -1;
    }
    // The raw waitpid status; callers decode it with the wait macros.
    return status;
}
