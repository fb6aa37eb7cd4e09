// One row of a partition table of the updater. A table ends with a row
// whose part is NULL.
#pragma once

#include <cstdint>

struct PATCH_INFO {
    const char *part;     // flash-directory name (MTD rows), file name (boot rows)
    const char *file;     // image file in the package directory
    uint32_t start;       // flash offset in bytes
    int32_t datalen;      // bytes of the image to write (kept row: directory data length)
    uint32_t size;        // bytes of the partition
    int32_t balance;      // spare erase blocks, negative when the image does not fit
    int32_t resize;       // erase blocks gained (+) or given up (-) by the resize
    int32_t fneedupdate;  // 1: the row is to be written
    int32_t required;     // 1: the package must carry the file (boot rows only)
};
static_assert(sizeof(void *) != 4 || sizeof(PATCH_INFO) == 36, "nine 32-bit fields on the appliance");
