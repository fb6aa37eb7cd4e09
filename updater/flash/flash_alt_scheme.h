// The second way of updating boot flash, for a flash whose driver lays it
// out itself on "/dev/mtd0": eight partitions in 16 KiB units, read from
// the driver, planned, re-partitioned when an image outgrows its place,
// written with dd to "/dev/mtd0".."/dev/mtd7", and restored from the
// backup files of UPDTBackupOldPartition. The update run does not use it.
//
// Row i of grgPatchInfo, directory record i and device "/dev/mtd<i>"
// belong together by position.
#pragma once

#include <cstdint>

#include "mtd/vela_mtd.h"
#include "updater/common/patch_info.h"

inline constexpr int kAltPartitions = 8;
inline constexpr uint32_t kAltEraseBlockSize = 16384;
inline constexpr uint32_t kAltFlashUnits = 967;

// The driver's requests on "/dev/mtd0". The format takes the unit count as
// the argument itself; the layout takes the address of eight 32-bit block
// counts; the table request fills 64 bytes: size and data length of each
// partition in turn.
inline constexpr unsigned long VELA_MTD_FORMAT = 0x40044D18;
inline constexpr unsigned long VELA_MTD_SET_LAYOUT = 0x40044D19;
inline constexpr unsigned long VELA_MTD_GET_LAYOUT = 0x80044D1A;

struct ALT_PARTITION_ENTRY {
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(ALT_PARTITION_ENTRY) == 8);
static_assert(sizeof(ALT_PARTITION_ENTRY[kAltPartitions]) == 64);
static_assert(sizeof(uint32_t[kAltPartitions]) == 32);

// The eight partitions in flash order, for grgPatchInfo (followed by an
// all-zero row). Every name fits a directory record's 16 bytes.
inline constexpr PATCH_INFO kAltPatchInfo[kAltPartitions] = {
    {"boot-loader", "u-boot.bin", 0, 0, 0, 0, 0, 0, 1},
    {"boot-env", "u-boot-env.bin", 0, 0, 0, 0, 0, 0, 1},
    {"kernel", "uImage", 0, 0, 0, 0, 0, 0, 1},
    {"ramdisk", "uRamdisk", 0, 0, 0, 0, 0, 0, 1},
    {"device-tree", "board.dtb", 0, 0, 0, 0, 0, 0, 1},
    {"rescue-kernel", "rescue-uImage", 0, 0, 0, 0, 0, 0, 1},
    {"rescue-ramdisk", "rescue-uRamdisk", 0, 0, 0, 0, 0, 0, 1},
    {"hw-config", "hw-config.bin", 0, 0, 0, 0, 0, 0, 1},
};

// Their devices, for grgMtdDeviceMap, so that UPDTBackupOldPartition can
// copy them.
inline constexpr MTD_DEVICE_MAP kAltDeviceMap[kAltPartitions] = {
    {"boot-loader", "/dev/mtd0"},    {"boot-env", "/dev/mtd1"},       {"kernel", "/dev/mtd2"},
    {"ramdisk", "/dev/mtd3"},        {"device-tree", "/dev/mtd4"},    {"rescue-kernel", "/dev/mtd5"},
    {"rescue-ramdisk", "/dev/mtd6"}, {"hw-config", "/dev/mtd7"},
};

// Fills eight records (name, flash_base, size, data_length only) from the
// driver's table and the names of rows 0 to 7. 8, or -1.
int32_t UPDTMSysGetPartitionInfo(FIS_DIRECTORY_RECORD *pRecords);
// Plans the rows of grgPatchInfo against the records and sets
// gEraseBlockSize. 0, or -1.
int UPDTMSysInitPatchInfo(const FIS_DIRECTORY_RECORD *pRecords, int32_t cRecords);
// Formats the flash and lays out eight partitions of these block counts.
// 0, or -1.
int UPDTMSysFormat(const uint32_t *pBlockCounts, int32_t cCounts);
// Writes the partitions, re-partitioning first when an image outgrows its
// partition; *pfRepartitioned becomes 1 once the new layout is in place.
// 0, or -1.
int UPDTMSysDoPatch(const FIS_DIRECTORY_RECORD *pRecords, int32_t cRecords, int32_t *pfRepartitioned);
// Puts the layout of the records back when fRepartitioned is 1 and
// restores every partition from its backup file. Every partition is tried;
// 0 when all were restored, -1 otherwise.
int UPDTMSysRollBack(const FIS_DIRECTORY_RECORD *pRecords, int32_t cRecords, int32_t fRepartitioned);
