#include <cerrno>
#include <csignal>

#include "core/vlibc_proc.h"

int VLIBCProcAlive(pid_t pid)
{
    // EPERM: the process exists but belongs to someone we may not signal.
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
