#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "core/proc_internal.h"
#include "core/vlibc_error.h"
#include "core/vlibc_lock.h"
#include "core/vlibc_proc.h"

namespace {
constexpr const char kSourceName[] = "proc_fork";
constexpr int kDaemonForkFailedStatus = 255;

bool HasFlag(uint32_t flags, uint32_t flag)
{
    return (flags & flag) != 0;
}

void KeepOnlyPath()
{
    const char *szPath = getenv("PATH");
    std::string path = szPath != nullptr ? szPath : "";
    bool fHadPath = szPath != nullptr;
    clearenv();
    if (fHadPath) {
        setenv("PATH", path.c_str(), 1);
    }
}

void CloseDescriptorsFrom3()
{
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit <= 3) {
        return;
    }
    // One call where the kernel has it; descriptor limits of a million are
    // common and closing them one by one takes long.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, static_cast<unsigned>(limit - 1), 0U) == 0) {
        return;
    }
#endif
    for (long fd = 3; fd < limit; ++fd) {
        close(static_cast<int>(fd));
    }
}

// The middle child of a daemon fork never returns: it ends at once, without
// exit handlers, so nothing of the caller's runs twice.
void ForkGrandchild()
{
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", kSourceName, __LINE__, errno);
        _exit(kDaemonForkFailedStatus);
    }
    if (pid > 0) {
        _exit(0);
    }
    usleep(1);
}

void PrepareChild(uint32_t flags)
{
    if (HasFlag(flags, PROC_FLAG_RESET_PRIORITY)) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (HasFlag(flags, PROC_FLAG_CLEAN_ENV)) {
        KeepOnlyPath();
    }
    if (HasFlag(flags, PROC_FLAG_CLOSE_LOCKS | PROC_FLAG_CLOSE_FDS)) {
        VLIBCFileLockTableCloseAll();
    }
    if (HasFlag(flags, PROC_FLAG_NULL_STDIO)) {
        vela::RedirectStdioToNull();
    }
    if (HasFlag(flags, PROC_FLAG_CLOSE_FDS)) {
        CloseDescriptorsFrom3();
    }
    if (HasFlag(flags, PROC_FLAG_DAEMON)) {
        ForkGrandchild();
    }
    if (HasFlag(flags, PROC_FLAG_SETSID)) {
        setsid();
    }
    if (HasFlag(flags, PROC_FLAG_CHDIR_ROOT)) {
        // A child that cannot change to "/" goes on where it was.
        [[maybe_unused]] int unused = chdir("/");
    }
}

int WaitForMiddleChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == ECHILD) {
            return 1;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
    return ((status >> 8) & 0xFF) == 0 ? 1 : -1;
}

}  // namespace

int VLIBCProcFork(uint32_t flags)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VLIBC_SET_ERROR(ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0) {
        return HasFlag(flags, PROC_FLAG_DAEMON) ? WaitForMiddleChild(pid) : pid;
    }
    PrepareChild(flags);
    return 0;
}
