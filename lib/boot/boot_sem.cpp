/*
 * Opens the one boot semaphore by its fixed key, creating it at value 1 when no process has yet,
 * and gives a hold back by raising it.
 */
#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>

#include "boot/vela_boot.h"

namespace {

constexpr int kSemPermissions = 0666;

// semctl's fourth argument; the system library leaves its declaration to
// the caller.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

}  // namespace

int VELABootSemGet(int *pSemId)
{
    if (pSemId == nullptr) {
        return 0;
    }
    // IPC_EXCL lets only the creating process set the value to 1; a later one gets EEXIST and
    // opens it without resetting a count someone holds.
    int semId = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | kSemPermissions);
    if (semId >= 0) {
        SemArg arg{};
        arg.val = 1;
        if (semctl(semId, 0, SETVAL, arg) != 0) {
            return 0;
        }
        *pSemId = semId;
        return 1;
    }
    if (errno != EEXIST) {
        return 0;
    }
    semId = semget(BOOT_SEM_KEY, 1, kSemPermissions);
    if (semId < 0) {
        return 0;
    }
    *pSemId = semId;
    return 1;
}

int VELABootSemSignal()
{
    int semId = -1;
    if (!VELABootSemGet(&semId)) {
        syslog(LOG_ERR, "VELABootSemGet fail\n");
        return 0;
    }
    // SEM_UNDO here cancels the undo recorded when the hold was taken, so an exit after this
    // leaves the value unchanged.
    struct sembuf op = {0, 1, SEM_UNDO};
    if (semop(semId, &op, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}
