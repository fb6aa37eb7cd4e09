// The rows of the updater's partition tables, which the flash plan, writer,
// backup and rollback, the boot images and the eight-partition scheme all
// read and write.
#pragma once

#include <cstdint>

// One row of a partition table. A table ends with a row whose part is NULL.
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

// Partition name to MTD character device; ends with a NULL name.
struct MTD_DEVICE_MAP {
    const char *name;
    const char *device;
};

inline constexpr int kPatchInfoRows = 32;
