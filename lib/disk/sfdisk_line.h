// The first line of "sfdisk -l -uS -N<n> /dev/<disk>": device, first
// sector, last sector, sectors, type id and whatever follows.
#pragma once

#include <cstdint>

struct SFDISK_PARTITION {
    uint64_t startSector;
    int64_t cSectors;
    uint32_t type;
};

// true with *pPartition filled when the line carries the four numeric
// columns each followed by a blank; false leaves *pPartition untouched.
bool ParseSfdiskLine(const char *szLine, SFDISK_PARTITION *pPartition);
