/*
 * Keeps a table of lock files for each thread: each row pairs a path with its bit and holds that
 * lock's stream and state fields. VLIBCFileLockTableInit must run first to create the thread key
 * and a fork handler; without a key every VLIBCFileLockTableGet fails. Get builds the calling
 * thread's table on its first call and attaches it to the key, so later calls in that thread
 * return the same table, and the key's destructor frees it when the thread ends. CloseAll and the
 * fork handler close the open streams; Free closes them and releases the table.
 */
#include <array>
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <syslog.h>

#include "core/vlibc_error.h"
#include "core/vlibc_lock.h"

namespace {
constexpr const char kSourceName[] = "file_lock_table_get";

struct LockFileRow {
    const char *szPath;
    uint32_t bit;
};

// The bits of the first rows are not in ascending order; other programs of
// the appliance address the files by these exact values.
constexpr std::array<LockFileRow, FILE_LOCK_TABLE_ROWS> kLockFiles = {{
    {"/run/velasdk/lock/lock_velainfo", 0x800},
    {"/run/velasdk/lock/lock_pw", 0x10},
    {"/run/velasdk/lock/lock_gr", 0x20},
    {"/run/velasdk/lock/lock_rc", 0x80},
    {"/run/velasdk/lock/lock_host", 0x100},
    {"/run/velasdk/lock/lock_smb", 0x40},
    {"/run/velasdk/lock/lock_exports", 0x200},
    {"/run/velasdk/lock/lock_nw", 0x400},
    {"/run/velasdk/lock/lock_apple", 0x1000},
    {"/run/velasdk/lock/lock_snmp", 0x2000},
    {"/run/velasdk/lock/lock_win", 0x4000},
    {"/run/velasdk/lock/lock_tapebkp", 0x8000},
    {"/run/velasdk/lock/lock_connect", 0x10000},
    {"/run/velasdk/lock/lock_usbidmap", 0x20000},
    {"/run/velasdk/lock/lock_duseruid", 0x40000},
    {"/run/velasdk/lock/lock_dusergid", 0x80000},
    {"/run/velasdk/lock/lock_fstab", 0x100000},
    {"/run/velasdk/lock/lock_hotswap", 0x200000},
    {"/run/velasdk/lock/lock_space", 0x400000},
    {"/run/velasdk/lock/lock_ttys1", 0x800000},
    {"/run/velasdk/lock/lock_srvmgr", 0x1000000},
    {"/run/velasdk/lock/lock_velamount", 0x2000000},
    {"/run/velasdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/velasdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/velasdk/lock/lock_pkg", 0x10000000},
    {"/run/velasdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/velasdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/velasdk/lock/lock_sftp_currlog", 0x80000000},
}};

pthread_key_t gFileLockTableKey;
// pthread_key_create leaves the key undefined when it fails; a key that was
// never created must not be used, or another owner's slot would be hit.
bool gfFileLockTableKeyCreated = false;

FILE_LOCK_ENTRY *ExistingTable()
{
    if (!gfFileLockTableKeyCreated) {
        return nullptr;
    }
    return static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gFileLockTableKey));
}

void DestroyTable(void *pTable)
{
    VLIBCFileLockTableFree(static_cast<FILE_LOCK_ENTRY *>(pTable));
}

FILE_LOCK_ENTRY *NewTable()
{
    // One row more than the listed files, all zeroed: that last row ends the table.
    auto *pTable =
        static_cast<FILE_LOCK_ENTRY *>(calloc(FILE_LOCK_TABLE_ROWS + 1, sizeof(FILE_LOCK_ENTRY)));
    if (pTable == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
        pTable[i].szPath = kLockFiles[i].szPath;
        pTable[i].bit = kLockFiles[i].bit;
    }
    // Its bit stays 0, which stops the scan in VLIBCFileLockTableCloseAll; its path is an empty
    // string rather than NULL.
    pTable[FILE_LOCK_TABLE_ROWS].szPath = "";
    return pTable;
}

int AttachTable(FILE_LOCK_ENTRY *pTable)
{
    if (!gfFileLockTableKeyCreated) {
        // Get reports this as a failed system call.
        return EINVAL;
    }
    return pthread_setspecific(gFileLockTableKey, pTable);
}

}  // namespace

void VLIBCFileLockTableInit()
{
    // Both calls return their error instead of setting errno, and "%m"
    // prints errno.
    int err = pthread_key_create(&gFileLockTableKey, DestroyTable);
    gfFileLockTableKeyCreated = err == 0;
    if (err != 0) {
        errno = err;
        syslog(LOG_ERR, "%s:%d Failed to create key (%m)", kSourceName, __LINE__);
    }
    // Runs in the child after each fork, for the thread that forked.
    err = pthread_atfork(nullptr, nullptr, VLIBCFileLockTableAtForkChild);
    if (err != 0) {
        errno = err;
        syslog(LOG_ERR, "%s:%d Failed to register fork handler (%m)", kSourceName, __LINE__);
    }
}

// NULL, with the error recorded, when the table cannot be made or attached; a table made but not
// attached is freed at once, as no destructor would reach it.
FILE_LOCK_ENTRY *VLIBCFileLockTableGet()
{
    if (FILE_LOCK_ENTRY *pTable = ExistingTable()) {
        return pTable;
    }
    FILE_LOCK_ENTRY *pTable = NewTable();
    if (pTable == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to create lock table (%m)", kSourceName, __LINE__);
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int err = AttachTable(pTable);
    if (err != 0) {
        errno = err;
        syslog(LOG_ERR, "%s:%d Failed to set thread specific data (%m)", kSourceName, __LINE__);
        VLIBC_SET_ERROR(err == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_SYSTEM_CALL);
        VLIBCFileLockTableFree(pTable);
        return nullptr;
    }
    return pTable;
}

// 0 when every open stream closed; -1 when the table is missing or any fclose failed, though later
// rows are still closed. state1 is cleared on each row, state2 is left as it is.
int VLIBCFileLockTableCloseAll()
{
    FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
    if (pTable == nullptr) {
        return -1;
    }
    int result = 0;
    // Stops at the zeroed last row, so it relies on every listed bit being nonzero.
    for (FILE_LOCK_ENTRY *pRow = pTable; pRow->bit != 0; ++pRow) {
        pRow->state1 = 0;
        if (pRow->pFile != nullptr) {
            if (fclose(pRow->pFile) != 0) {
                result = -1;
            }
            pRow->pFile = nullptr;
        }
    }
    return result;
}

// Only the forking thread exists in the child, and ExistingTable never builds a table, so a thread
// that never called Get makes this do nothing.
void VLIBCFileLockTableAtForkChild()
{
    FILE_LOCK_ENTRY *pTable = ExistingTable();
    if (pTable == nullptr) {
        return;
    }
    // Closes the child's copies of the streams and clears both state fields, so the child starts
    // with no lock file open.
    for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
        if (pTable[i].pFile != nullptr) {
            fclose(pTable[i].pFile);
            pTable[i].pFile = nullptr;
        }
        pTable[i].state1 = 0;
        pTable[i].state2 = 0;
    }
}

// NULL does nothing; the last row is zeroed and has no stream, so only the listed rows are
// visited.
void VLIBCFileLockTableFree(FILE_LOCK_ENTRY *pTable)
{
    if (pTable == nullptr) {
        return;
    }
    for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
        if (pTable[i].pFile != nullptr) {
            fclose(pTable[i].pFile);
        }
    }
    free(pTable);
}
