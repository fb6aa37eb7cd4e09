// TEMPORARY: stand-ins for the core library's exec and pipe functions so the
// flash tests and the flash benchmark link before the core library has them.
// Delete this file (and its mentions in tests/CMakeLists.txt and
// bench/CMakeLists.txt) once lib/core defines VLIBCProcExecl,
// VLIBCProcPopen, VLIBCProcPclose and VLIBCProcRead.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/vlibc_proc.h"

namespace {

// Guards gChildren, which VLIBCProcPopen and VLIBCProcPclose may reach from different threads.
std::mutex gMutex;
// Maps each stream handed out by VLIBCProcPopen to the child that writes into it, so
// VLIBCProcPclose can find the pid to wait for; a stream not found here makes VLIBCProcPclose
// return -1.
std::unordered_map<FILE *, pid_t> gChildren;

// Builds an execv vector: szPath as argv[0], then each variadic string up to a null pointer, then
// a closing null. Callers must end their argument list with a null pointer.
std::vector<char *> Arguments(const char *szPath, va_list args)
{
    std::vector<char *> argv = {const_cast<char *>(szPath)};
    while (const char *szArg = va_arg(args, const char *)) {
        argv.push_back(const_cast<char *>(szArg));
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

// Runs the program and waits for it, returning its exit code, or -1 if fork fails or the child
// ends by a signal; an execv failure shows as exit code 255.
int VLIBCProcExecl(const char *szPath, uint32_t flags, ...)
{
    va_list args;
    va_start(args, flags);
    std::vector<char *> argv = Arguments(szPath, args);
    va_end(args);
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        if (flags & PROC_FLAG_NULL_STDIO) {
            const int fd = open("/dev/null", O_RDWR);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(szPath, argv.data());
        _exit(255);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return 0;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...)
{
    va_list args;
    va_start(args, szMode);
    std::vector<char *> argv = Arguments(szPath, args);
    va_end(args);
    int fds[2];
    // Only read modes are served. Both pipe ends close on exec, and dup2 onto fd 1 leaves that
    // copy open, so the program holds only its stdout end and the reader sees end of file once it
    // exits.
    if (szMode == nullptr || szMode[0] != 'r' || pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execv(szPath, argv.data());
        _exit(127);
    }
    // Closed before the fork result is checked, so a failed fork leaves no descriptor of the pipe
    // behind but fds[0], closed below.
    close(fds[1]);
    FILE *pStream = pid < 0 ? nullptr : fdopen(fds[0], "r");
    if (pStream == nullptr) {
        close(fds[0]);
        return nullptr;
    }
    std::lock_guard lock(gMutex);
    gChildren[pStream] = pid;
    return pStream;
}

int VLIBCProcPclose(FILE *pStream)
{
    pid_t pid = -1;
    {
        std::lock_guard lock(gMutex);
        auto it = gChildren.find(pStream);
        if (it == gChildren.end()) {
            return -1;
        }
        pid = it->second;
        gChildren.erase(it);
    }
    fclose(pStream);
    int status = 0;
    // Returns the raw wait status, not the exit code that VLIBCProcExecl gives.
    return waitpid(pid, &status, 0) == pid ? status : 0;
}

// Retries a read interrupted by a signal, three attempts in all. errno is put back to its value on
// entry, so a caller learns nothing of a failure from errno.
ssize_t VLIBCProcRead(int fd, void *pBuf, size_t cb)
{
    const int saved = errno;
    ssize_t result = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        result = read(fd, pBuf, cb);
        if (result != -1 || errno != EINTR) {
            break;
        }
    }
    errno = saved;
    return result;
}
