/*
 * Runs a program with a NULL-ended argument list in a forked child and waits for it. The result is
 * its exit code, or -1 when the fork or the wait fails or the child died from a signal.
 * ChildReapingSuspended covers both the fork and the wait so that the exit status can still be
 * collected.
 */
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "core/vlibc_cred.h"
#include "core/vlibc_error.h"
#include "core/vlibc_proc.h"

namespace {
constexpr const char kSourceName[] = "proc_execl";
constexpr int kExecFailedStatus = 255;

// While SIGCHLD is ignored or carries SA_NOCLDWAIT the kernel reaps the
// child itself and waitpid only reports ECHILD, which would turn any
// failing program into a success. Both are lifted for the wait and put back
// onto whatever action is current afterwards.
class ChildReapingSuspended {
public:
    ChildReapingSuspended()
    {
        struct sigaction action {};
        if (sigaction(SIGCHLD, nullptr, &action) != 0) {
            return;
        }
        // The destructor puts back only what was removed here.
        fRemovedNoWait_ = (action.sa_flags & SA_NOCLDWAIT) != 0;
        fRemovedIgnore_ = action.sa_handler == SIG_IGN;
        if (!fRemovedNoWait_ && !fRemovedIgnore_) {
            return;
        }
        action.sa_flags &= ~SA_NOCLDWAIT;
        if (fRemovedIgnore_) {
            action.sa_handler = SIG_DFL;
        }
        sigaction(SIGCHLD, &action, nullptr);
    }
    ~ChildReapingSuspended()
    {
        if (!fRemovedNoWait_ && !fRemovedIgnore_) {
            return;
        }
        struct sigaction action {};
        if (sigaction(SIGCHLD, nullptr, &action) != 0) {
            return;
        }
        if (fRemovedNoWait_) {
            action.sa_flags |= SA_NOCLDWAIT;
        }
        // Ignoring is restored only while the handler is still the default, so a handler set
        // during the wait is kept.
        if (fRemovedIgnore_ && action.sa_handler == SIG_DFL) {
            action.sa_handler = SIG_IGN;
        }
        sigaction(SIGCHLD, &action, nullptr);
    }
    ChildReapingSuspended(const ChildReapingSuspended &) = delete;
    ChildReapingSuspended &operator=(const ChildReapingSuspended &) = delete;

private:
    bool fRemovedNoWait_ = false;
    bool fRemovedIgnore_ = false;
};

// In the child: never returns. Ends with 255 without exit handlers when the
// program cannot be run, so the parent's buffers are not written twice.
[[noreturn]] void ExecInChild(const char *szPath, uint32_t flags, va_list args)
{
    va_list counting;
    va_copy(counting, args);
    size_t cArgs = 0;
    // The arguments are counted on a copy because a va_list is read only once. The array holds the
    // path as argv[0], the arguments and NULL, so two arguments take four slots.
    while (va_arg(counting, const char *) != nullptr) {
        ++cArgs;
    }
    va_end(counting);
    auto **rgszArgv = static_cast<char **>(malloc((cArgs + 2) * sizeof(char *)));
    if (rgszArgv == nullptr) {
        _exit(kExecFailedStatus);
    }
    rgszArgv[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i <= cArgs; ++i) {
        rgszArgv[i] = const_cast<char *>(va_arg(args, const char *));
    }
    rgszArgv[cArgs + 1] = nullptr;
    // With PROC_FLAG_OWNER_CREDENTIALS set, the program runs only when the credential reset
    // reports 1.
    bool fMayExec = (flags & PROC_FLAG_OWNER_CREDENTIALS) == 0 ||
                    ResetCredentialsByExecutableImpl(szPath, 1) == 1;
    if (fMayExec) {
        execv(szPath, rgszArgv);
    }
    free(rgszArgv);
    _exit(kExecFailedStatus);
}

int WaitForExitCode(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // When the child was reaped elsewhere, its result counts as 0.
        if (errno == ECHILD) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFSIGNALED(status) || (status & 0x7F) != 0) {
        return -1;
    }
    // An exit code of 3 arrives as status 0x0300 and gives 3. A program that could not be run
    // gives 255, not -1.
    return (status >> 8) & 0xFF;
}

int ForkExecWait(const char *szPath, uint32_t flags, va_list args)
{
    ChildReapingSuspended reapingSuspended;
    pid_t pid = VLIBCProcFork(flags);
    // ExecInChild never returns, so the child never reaches the wait.
    if (pid == 0) {
        ExecInChild(szPath, flags, args);
    }
    if (pid < 0) {
        return -1;
    }
    return WaitForExitCode(pid);
}

}  // namespace

int VLIBCProcExecl(const char *szPath, uint32_t flags, ...)
{
    va_list args;
    va_start(args, flags);
    int result = ForkExecWait(szPath, flags, args);
    va_end(args);
    if (result == -1) {
        VLIBC_SET_ERROR(ERR_SYSTEM_CALL);
    }
    return result;
}

int VLIBCProcExecSimple(const char *szPath, const char *szArg1, const char *szArg2,
                        const char *szArg3, const char *szArg4)
{
    // Exactly four arguments are passed; a NULL among them ends the list early.
    return VLIBCProcExecl(szPath, PROC_FLAGS_SIMPLE, szArg1, szArg2, szArg3, szArg4, nullptr);
}
