/*
 * Forks and points the child's stdin, stdout and stderr at "/dev/null". The caller gets the usual
 * fork result: the child's pid, 0 in the child, or -1.
 */
#include <syslog.h>
#include <unistd.h>

#include "core/proc_internal.h"
#include "core/vlibc_proc.h"

namespace {
constexpr const char kSourceName[] = "proc_fork_close_io";
}

int VLIBCProcForkCloseIo()
{
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", kSourceName, __LINE__);
        return -1;
    }
    if (pid == 0) {
        vela::RedirectStdioToNull();
    }
    return pid;
}
