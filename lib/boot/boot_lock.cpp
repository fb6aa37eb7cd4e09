#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "boot/vela_boot.h"
#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "manutil/vela_manutil.h"

namespace {

constexpr const char kSourceName[] = "boot/boot_lock";
constexpr const char *kBootFsTypes[] = {"ext2", "vfat"};
// Mounts stacked on the mount point by holders that died, taken off at most.
constexpr int kMaxStaleMounts = 8;

// What this process's lock took, by the taker's process id: a forked child
// inherits these variables but neither the kernel's undo record of the
// semaphore nor a share of the install flag, so it must not give them back.
// Giving back what was never taken would raise the semaphore to 2 (two
// holders at once) or lower another installer's count on the install flag.
pid_t gSemHolder = 0;
pid_t gInstallFlagRaiser = 0;

// true when this process took it; it then counts as given back.
bool ForgetIfTakenHere(pid_t &taker)
{
    if (taker != getpid()) {
        return false;
    }
    taker = 0;
    return true;
}

// Writes the single byte to the install flag; szFailure names the message
// of a write that falls short.
bool WriteInstallFlag(char value, const char *szFailure)
{
    vela::UniqueFd fd(open(SZF_SYS_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", kSourceName, __LINE__, SZF_SYS_INSTALL_FLAG);
        return false;
    }
    if (VLIBCProcWrite(fd.get(), &value, 1) != 1) {
        syslog(LOG_ERR, szFailure, kSourceName, __LINE__, SZF_SYS_INSTALL_FLAG);
        return false;
    }
    return true;
}

// Blocks without a time limit until no other holder has the semaphore.
bool WaitForSemaphore()
{
    int semId = -1;
    if (!VELABootSemGet(&semId)) {
        syslog(LOG_ERR, "VELABootSemGet fail\n");
        return false;
    }
    struct sembuf op = {0, -1, SEM_UNDO};
    // A waiter that is stopped and continued (job control, a debugger
    // attached and detached) comes back with EINTR, never restarted: the
    // holder still has the partition, so the wait goes on.
    int rc;
    while ((rc = semop(semId, &op, 1)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return false;
    }
    return true;
}

// True when the mount point (never a link to elsewhere) shows szDevice.
bool BootDeviceMounted(const char *szDevice)
{
    struct stat device;
    struct stat mountPoint;
    return stat(szDevice, &device) == 0 && S_ISBLK(device.st_mode) && lstat(SZ_BOOT_MOUNT_POINT, &mountPoint) == 0 &&
           S_ISDIR(mountPoint.st_mode) && mountPoint.st_dev == device.st_rdev;
}

// Every holder unmounts before it gives the semaphore back, so a mount of
// the boot device found while holding it belongs to a holder that died:
// SEM_UNDO gave its hold back, but nothing took back its mount, which
// would refuse every later mount, nor its count on the install flag.
void ReleaseStaleMount(const char *szDevice)
{
    if (!BootDeviceMounted(szDevice)) {
        return;
    }
    syslog(LOG_ERR, "%s(%d): %s was left mounted on %s by a holder that is gone, releasing it", kSourceName, __LINE__,
           szDevice, SZ_BOOT_MOUNT_POINT);
    for (int i = 0; i < kMaxStaleMounts && BootDeviceMounted(szDevice); ++i) {
        if (VELABootUnmountMountPoint() != 0) {
            return;
        }
    }
    // The dead holder raised the flag before it mounted; the flag only
    // counts, so one lowering takes back its share.
    if (VELAManutilIsUsbBoot()) {
        WriteInstallFlag('0', "%s(%d): failed to dec refcnt on %s");
    }
}

void TakeBootDevice(const char *szDevice)
{
    if (!WaitForSemaphore()) {
        // The mount goes on unlocked, as it always has: refusing would keep
        // a boot partition from being updated over a broken semaphore.
        syslog(LOG_ERR, "Wait fail");
        return;
    }
    gSemHolder = getpid();
    ReleaseStaleMount(szDevice);
    if (VELAManutilIsUsbBoot() && WriteInstallFlag('1', "%s(%d): failed to inc refcnt on %s")) {
        gInstallFlagRaiser = getpid();
    }
}

int MountBootDevice(const char *szDevice)
{
    int mountErrno = 0;
    for (const char *szType : kBootFsTypes) {
        if (mount(szDevice, SZ_BOOT_MOUNT_POINT, szType, MS_SILENT, nullptr) == 0) {
            return 0;
        }
        mountErrno = errno;
        if (mountErrno == EBUSY) {
            VELABootRelease();
            return -1;
        }
    }
    syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", kSourceName, __LINE__,
           szDevice, SZ_BOOT_MOUNT_POINT, mountErrno);
    VELABootRelease();
    return -1;
}

int TakeAndMount(const char *szDevice)
{
    TakeBootDevice(szDevice);
    // mount() follows a link at its target: the partition would land, and
    // later be unmounted, wherever a link planted in /tmp points.
    if (VELABootPrepareMountPoint() != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", kSourceName, __LINE__);
        VELABootRelease();
        return -1;
    }
    return MountBootDevice(szDevice);
}

}  // namespace

int VELABootRelease()
{
    int result = 1;
    if (ForgetIfTakenHere(gInstallFlagRaiser) &&
        !WriteInstallFlag('0', "%s(%d): failed to dec refcnt on %s")) {
        result = 0;
    }
    if (ForgetIfTakenHere(gSemHolder) && !VELABootSemSignal()) {
        syslog(LOG_ERR, "Signal fail");
    }
    return result;
}

int VELABootLock(const char *szDevice, int lock)
{
    if (lock == 1) {
        return TakeAndMount(szDevice != nullptr ? szDevice : SZ_BOOT_DEVICE);
    }
    (void)VELABootUnmountMountPoint();
    VELABootRelease();
    return 0;
}

int VELABootUnmountMountPoint()
{
    if (umount2(SZ_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) == 0 || errno == EINVAL || errno == ENOENT) {
        return 0;
    }
    if (errno == EBUSY) {
        // A detached mount lives on as long as the process in it: what the
        // cache holds goes to the device now, not whenever that ends.
        const vela::UniqueFd root(open(SZ_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.valid()) {
            (void)syncfs(root.get());
        }
        if (umount2(SZ_BOOT_MOUNT_POINT, MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
            syslog(LOG_ERR, "%s(%d): %s is busy, detached it", kSourceName, __LINE__, SZ_BOOT_MOUNT_POINT);
            return 0;
        }
    }
    syslog(LOG_ERR, "%s(%d): failed to unmount %s (errno:%d)", kSourceName, __LINE__, SZ_BOOT_MOUNT_POINT, errno);
    return -1;
}

int VELABootMount()
{
    return VELABootLock(SZ_BOOT_DEVICE, 1);
}

int VELABootUmount()
{
    return VELABootLock(SZ_BOOT_DEVICE, 0);
}
