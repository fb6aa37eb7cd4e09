// The per-thread table of the appliance's well-known lock files. The library
// never opens them itself; it only makes sure that a forked child or an
// ending thread does not keep them open.
#pragma once

#include <cstdint>
#include <cstdio>

struct FILE_LOCK_ENTRY {
    FILE *pFile;         // open lock file, NULL when closed
    const char *szPath;  // constant path below "/run/velasdk/lock/"
    uint32_t bit;        // single-bit value of the row; 0 ends the table
    int32_t state1;
    int32_t state2;
};

// Rows of a table, not counting the terminating row.
inline constexpr int FILE_LOCK_TABLE_ROWS = 28;

// Start-up routine: creates the thread-specific key and registers the fork
// child handler. Runs before main (after VLIBCProcPopenInit).
void VLIBCFileLockTableInit();
// The calling thread's table, created on first use; NULL on failure.
FILE_LOCK_ENTRY *VLIBCFileLockTableGet();
// Closes the calling thread's lock files. 0, or -1 when the table cannot be
// had or a close failed.
int VLIBCFileLockTableCloseAll();
void VLIBCFileLockTableAtForkChild();
void VLIBCFileLockTableFree(FILE_LOCK_ENTRY *pTable);
