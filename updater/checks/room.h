// Room on the system partition for the extracted system archive.
#pragma once

#include <cstdint>

inline constexpr const char kRaidSysDevice[] = "/dev/md0";

// 1 when the system partition holds cbExtractKB plus the margin; 0 when it
// does not or when its capacity cannot be learned.
int UPDTCheckSysPartitionSize(int64_t cbExtractKB);

// 1 when partition 1 of "/dev/sda" (cSectors long) is of an old layout that
// can grow into the room before partition 3.
int UPDTIsSysPartitionResizable(int64_t cSectors);
