// TEMPORARY: minimal stand-ins for the core library's child-process
// functions that the platform tests need until the real ones are merged.
// Delete this file when lib/core defines them.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/vlibc_proc.h"

namespace {
// Maps each stream returned by VLIBCProcPopenV to its child's pid. VLIBCProcPclose erases the
// entry and waits on that pid.
std::map<FILE *, pid_t> gChildren;
}

ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cb)
{
    ssize_t written;
    // The write is retried only when a signal interrupts it. A short write is returned as it is.
    do {
        written = write(fd, pBuf, cb);
    } while (written < 0 && errno == EINTR);
    return written;
}

char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *pStream)
{
    return fgets(szBuf, cbBuf, pStream);
}

FILE *VLIBCProcPopenV(const char *szPath, const char *, char *const rgszArgv[])
{
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of any program exec'd later. The copy that dup2 places on
    // stdout in the child does not carry the flag, so it survives execv.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
        execv(szPath, rgszArgv);
        // Exit status 127 marks an execv that failed, which the caller sees through
        // VLIBCProcPclose.
        _exit(127);
    }
    // The parent drops its write end so that reads reach end-of-file once the child has exited.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return nullptr;
    }
    FILE *pStream = fdopen(fds[0], "r");
    gChildren[pStream] = pid;
    return pStream;
}

FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...)
{
    std::vector<char *> args{const_cast<char *>(szPath)};
    va_list ap;
    va_start(ap, szMode);
    // Arguments are read until the first null pointer. szPath is also placed first, as argv[0].
    while (const char *szArg = va_arg(ap, const char *)) {
        args.push_back(const_cast<char *>(szArg));
    }
    va_end(ap);
    args.push_back(nullptr);
    return VLIBCProcPopenV(szPath, szMode, args.data());
}

int VLIBCProcPclose(FILE *pStream)
{
    auto it = gChildren.find(pStream);
    if (it == gChildren.end()) {
        // A stream that did not come from VLIBCProcPopenV gives -1 and stays open.
        return -1;
    }
    pid_t pid = it->second;
    gChildren.erase(it);
    fclose(pStream);
    int status = 0;
    // waitpid is retried after EINTR. ECHILD, meaning nothing is left to reap, counts as 0.
    // Otherwise the raw wait status is returned, not the exit code.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno == ECHILD ? 0 : -1;
        }
    }
    return status;
}
