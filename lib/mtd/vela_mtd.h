// MTD flash access and the RedBoot flash image directory: device geometry,
// erase, lock and unlock, the directory reader, and the two requests of the
// appliance's flash driver that move a partition and rewrite a directory
// entry. Every operation opens the device, works, closes it; 0 (or a
// record count) on success, -1 with a syslog line on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

// The record MEMGETINFO fills.
struct mtd_info_user {
    uint8_t type;
    uint32_t flags;
    uint32_t size;       // bytes of the device
    uint32_t erasesize;  // bytes of one erase block
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
static_assert(sizeof(mtd_info_user) == 32);
static_assert(offsetof(mtd_info_user, size) == 8);
static_assert(offsetof(mtd_info_user, erasesize) == 12);
static_assert(offsetof(mtd_info_user, padding) == 24);

// The byte range of MEMERASE, MEMLOCK and MEMUNLOCK.
struct erase_info_user {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(erase_info_user) == 8);

// The flash driver's partition placement request: where the partition of
// the device it is sent to lies from now on.
struct MTD_PARTITION_PLACEMENT {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(MTD_PARTITION_PLACEMENT) == 8);

inline constexpr size_t FIS_NAME_SIZE = 16;

// The flash driver's directory-entry rewrite: the entry called name gets
// these three values.
struct FIS_ENTRY_INFO {
    char name[FIS_NAME_SIZE];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(FIS_ENTRY_INFO) == 28);
static_assert(offsetof(FIS_ENTRY_INFO, flash_base) == 16);
static_assert(offsetof(FIS_ENTRY_INFO, data_length) == 24);

// One RedBoot image descriptor of the flash directory, in the machine's
// byte order. A first name byte of 0xFF ends the directory.
struct FIS_DIRECTORY_RECORD {
    char name[FIS_NAME_SIZE];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    uint8_t padding[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};
static_assert(sizeof(FIS_DIRECTORY_RECORD) == 256);
static_assert(offsetof(FIS_DIRECTORY_RECORD, flash_base) == 16);
static_assert(offsetof(FIS_DIRECTORY_RECORD, mem_base) == 20);
static_assert(offsetof(FIS_DIRECTORY_RECORD, size) == 24);
static_assert(offsetof(FIS_DIRECTORY_RECORD, entry_point) == 28);
static_assert(offsetof(FIS_DIRECTORY_RECORD, data_length) == 32);
static_assert(offsetof(FIS_DIRECTORY_RECORD, desc_cksum) == 248);

inline constexpr uint8_t FIS_END_OF_DIRECTORY = 0xFF;

inline constexpr unsigned long VELA_MEMGETINFO = _IOR('M', 1, mtd_info_user);
inline constexpr unsigned long VELA_MEMERASE = _IOW('M', 2, erase_info_user);
inline constexpr unsigned long VELA_MEMLOCK = _IOW('M', 5, erase_info_user);
inline constexpr unsigned long VELA_MEMUNLOCK = _IOW('M', 6, erase_info_user);
inline constexpr unsigned long VELA_MTD_SET_PARTITION = _IOW('M', 0x16, MTD_PARTITION_PLACEMENT);
inline constexpr unsigned long VELA_MTD_SET_FIS_ENTRY = _IOW('M', 0x17, FIS_ENTRY_INFO);
static_assert(VELA_MEMGETINFO == 0x80204D01);
static_assert(VELA_MEMERASE == 0x40084D02);
static_assert(VELA_MEMLOCK == 0x40084D05);
static_assert(VELA_MEMUNLOCK == 0x40084D06);
static_assert(VELA_MTD_SET_PARTITION == 0x40084D16);
static_assert(VELA_MTD_SET_FIS_ENTRY == 0x401C4D17);

// pBuffer (cbBuffer bytes, at least 32) is zeroed and receives the
// device's mtd_info_user.
int32_t VELAMTDGetDeviceInfo(const char *szDevice, void *pBuffer, uint32_t cbBuffer);
// Reads the flash directory of szDevice. Count mode: pBuffer NULL and
// cbBuffer 0; copy mode: the records are copied to pBuffer (cbBuffer
// bytes). *pcbUsed receives 256 times the record count. The record count,
// or -1.
int32_t VELAMTDGetPartitionInfo(const char *szDevice, void *pBuffer, int32_t cbBuffer, int32_t *pcbUsed);
int32_t VELAMTDErasePartition(const char *szDevice);
int32_t VELAMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length);
// lock 1 locks the whole device, any other value unlocks it.
int32_t VELAMTDILock(const char *szDevice, int32_t lock);
int32_t VELAMTDUnlock(const char *szDevice);
int32_t VELAMTDModifyPartitionSize(const char *szDevice, int32_t offset, int32_t size);
int32_t VELAMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_INFO *pEntry);
