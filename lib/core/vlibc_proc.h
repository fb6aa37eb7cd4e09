// Child processes (fork with preparation flags, exec and wait), retried I/O
// and pipe streams to a child program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

enum : uint32_t {
    PROC_FLAG_NULL_STDIO = 0x1,
    PROC_FLAG_CLOSE_LOCKS = 0x2,
    PROC_FLAG_CLOSE_FDS = 0x4,
    PROC_FLAG_CLEAN_ENV = 0x8,
    PROC_FLAG_CHDIR_ROOT = 0x10,
    PROC_FLAG_SETSID = 0x20,
    PROC_FLAG_DAEMON = 0x40,
    PROC_FLAG_RESET_PRIORITY = 0x80,
    PROC_FLAG_OWNER_CREDENTIALS = 0x100,
};

// The preparation the updater gives its exec children, and the fixed set of
// VLIBCProcExecSimple (the same plus a change to "/").
inline constexpr uint32_t PROC_FLAGS_UPDATER = 0xAB;
inline constexpr uint32_t PROC_FLAGS_SIMPLE = 0xBB;

int VLIBCProcFork(uint32_t flags);
// Runs szPath with the NULL-terminated argument strings; argument 0 is szPath.
// The exit code 0..255, 0 when the child cannot be waited for, -1 on failure.
int VLIBCProcExecl(const char *szPath, uint32_t flags, ...);
int VLIBCProcExecSimple(const char *szPath, const char *szArg1, const char *szArg2,
                        const char *szArg3, const char *szArg4);
int VLIBCProcForkCloseIo();
ssize_t VLIBCProcRead(int fd, void *pBuf, size_t cb);
ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cb);
char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *pStream);
int VLIBCProcAlive(pid_t pid);
int VLIBCProcPidFileRead(const char *szPath);

// Pipe streams: the program runs directly (execv), never through a shell.
FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...);
FILE *VLIBCProcPopenV(const char *szPath, const char *szMode, char *const rgszArgv[]);
// The child's raw wait status, 0 when it cannot be waited for, -1 on failure.
int VLIBCProcPclose(FILE *pStream);
void VLIBCPopenListLock();
void VLIBCPopenListUnlock();
void VLIBCProcPopenInit();
