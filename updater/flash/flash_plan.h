// The MTD partition rows and the plan for the MTD flash: which partition
// gets which image, where it lies, and how many erase blocks it has to
// spare; the resize that moves blocks between partitions; and the small
// lookups the flash writer, the backup and the rollback share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mtd/vela_mtd.h"
#include "updater/common/patch_info.h"

inline constexpr int kMtdPartitions = 6;
inline constexpr int kMtdDeviceMapRows = 8;

// The six MTD partitions in flash order; the update run copies them into
// grgPatchInfo (followed by an all-zero row).
inline constexpr PATCH_INFO kMtdPatchInfo[kMtdPartitions] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// The devices of those partitions; the update run copies it into
// grgMtdDeviceMap.
inline constexpr MTD_DEVICE_MAP kMtdDeviceMap[kMtdPartitions + 1] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

inline constexpr const char kFisDirectoryName[] = "FIS Directory";
inline constexpr const char kFisDirectoryDevice[] = "/dev/mtd5";

// Partition name to MTD device, loaded with the MTD rows. Written by flash/.
extern MTD_DEVICE_MAP grgMtdDeviceMap[kMtdDeviceMapRows];
// The device that holds the flash directory, set with the MTD rows.
// Written by flash/.
extern char gszDevMtdPartition[32];
// Bytes of an erase block, for every block count of the flash steps.
// Written by flash/ (the plan, or the eight-partition scheme).
extern uint32_t gEraseBlockSize;

// Fills every row of grgPatchInfo from the flash directory and the images
// in the current directory, and sets gEraseBlockSize. 0, or -1.
int UPDTInitPatchInfo(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
// The boot-loader comparison of the plan reads szPath (the copy in a kept
// "b@ckup") instead of the boot loader's device; NULL: the device again.
void UPDTPlanBootLoaderFrom(const char *szPath);
// Moves erase blocks from the partitions with the most to spare to those
// to be written that are short of blocks, and shifts the partitions behind
// them in flash. 0, or -1.
int ErrUPDTAdjustPartitionSize(PATCH_INFO *pTable, int32_t cRows);
// The rows as they will be written, after any resize, checked whole: every
// partition inside the flash, apart from every other and from each record
// of the directory that no row names. false, logged under szFn, when not.
bool UPDTPlanFitsTheFlash(const char *szFn, const PATCH_INFO *pTable, int32_t cRows,
                          const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
// Every record's data inside its partition: a data length beyond the
// partition's size cannot be right, and a rollback would write it back into
// the directory. false, logged under szFn, at the first record that is not.
bool UPDTDataLengthsFit(const char *szFn, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
int UPDTIsFixedPartition(const char *szName);
int GetIdxByName(const char *szName, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
const char *SzUPDTGetDeviceByName(const char *szName);
// Runs cksum on szPath; its checksum and byte count go into the two
// 16-byte buffers as text. 0 once cksum started, -1 otherwise.
int UPDTGetCksum(const char *szPath, char *szCksum, char *szSize);

// A row to be written whose image needs more erase blocks than its
// partition holds. Only such a row asks for blocks: a kept one holds its
// data whatever its balance says (a "RedBoot Config" smaller than an erase
// block has a balance below 0).
inline bool UPDTRowShortOfBlocks(const PATCH_INFO &row)
{
    return row.fneedupdate == 1 && row.balance < 0;
}

// The name of a flash-directory record, which fills its field unterminated
// when it is as long as the field.
inline std::string UPDTRecordName(const FIS_DIRECTORY_RECORD &record)
{
    return std::string(record.name, strnlen(record.name, sizeof(record.name)));
}
