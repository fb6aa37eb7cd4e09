/*
 * Reads a process id as the first unsigned number of a text file: -1 when the path is null or
 * cannot be opened, 0 when no number is found.
 */
#include <cstdio>

#include "core/scoped.h"
#include "core/vlibc_proc.h"

int VLIBCProcPidFileRead(const char *szPath)
{
    if (szPath == nullptr) {
        return -1;
    }
    vela::UniqueFile file(fopen(szPath, "r"));
    if (!file) {
        return -1;
    }
    unsigned pid = 0;
    if (fscanf(file.get(), "%u\n", &pid) != 1) {
        return 0;
    }
    return static_cast<int>(pid);
}
