// A program that references nothing of the core library's start-up code:
// the routines must still have run before main, in a static link too.
#include <sys/wait.h>
#include <unistd.h>

#include "core/vlibc.h"

int main()
{
    // The lock-table key exists: a thread can have its table.
    if (VLIBCFileLockTableGet() == nullptr) {
        return 1;
    }
    // The pipe-list lock is freed in a child forked while it is held.
    VLIBCPopenListLock();
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        VLIBCPopenListLock();
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    VLIBCPopenListUnlock();
    return status == 0 ? 0 : 2;
}
