// The device of the installed system and the geometry of disk partitions.
#pragma once

#include <cstdint>

inline constexpr const char SZ_SFDISK_PATH[] = "/sbin/sfdisk";

// "/dev/md0" on RAID models, else "/dev/sda1", cut to cbDevPath bytes.
// 0, or -1 for a NULL buffer or a size of 0.
int VELADiskSysDevicePathGet(char *szDevPath, int32_t cbDevPath);

// Partition number partNo (from 1) of szDisk ("sda" or "/dev/sda"): its
// length in 512-byte sectors, with its first sector and type in the
// out-parameters, or -1 (out-parameters untouched).
int64_t RCPartitionConfigs(int32_t partNo, const char *szDisk, uint64_t *pStartSector,
                           uint32_t *pType);
