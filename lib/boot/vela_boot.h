// The boot device lock: one System V semaphore shared by every program of
// the appliance that uses the USB boot device's boot partition, and the
// mount of that partition on "/tmp/bootmnt".
#pragma once

#include <sys/types.h>

inline constexpr key_t BOOT_SEM_KEY = 0x77903913;
inline constexpr const char SZ_BOOT_DEVICE[] = "/dev/velaboot2";
inline constexpr const char SZ_BOOT_MOUNT_POINT[] = "/tmp/bootmnt";
inline constexpr const char SZF_SYS_INSTALL_FLAG[] = "/proc/sys/kernel/vela_install_flag";

// 1 when the identifier of the semaphore (created free when missing) was
// stored, else 0.
int VELABootSemGet(int *pSemId);
// Gives the semaphore back (+1). 1 on success, else 0.
int VELABootSemSignal();
// Resets the install flag and gives the semaphore back, each only when this
// process's lock took it. 1, or 0 when the flag could not be reset.
int VELABootRelease();
// lock 1: takes the semaphore and mounts szDevice (NULL: "/dev/velaboot2")
// on "/tmp/bootmnt"; 0, or -1 with everything taken given back.
// Any other lock value: unmounts and releases; always 0.
int VELABootLock(const char *szDevice, int lock);
// Makes "/tmp/bootmnt", in the shared /tmp, a directory of root's to mount
// on: one that is there stays (it may hold a mount that a holder who died
// left behind); anything else at the name (a link, a file, a FIFO, a
// directory of another user) is removed without following a link or
// entering a mount, and the directory made anew. 0, or -1 (logged).
int VELABootPrepareMountPoint();
// Unmounts what is mounted on "/tmp/bootmnt", never through a link there.
// A mount that a process stands in (a shell that changed into it) refuses
// a plain unmount: it is written out and detached instead, so the mount
// point is free for the next mount while that process keeps what it has.
// 0, or -1 (logged) when something stays mounted there.
int VELABootUnmountMountPoint();
int VELABootMount();
int VELABootUmount();
