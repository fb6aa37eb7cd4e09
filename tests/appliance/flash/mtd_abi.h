// The records and request numbers of the MTD character devices and of the
// appliance's flash driver, as the emulated flash receives them through
// ioctl. Written here from the numeric interface, not from the kernel's
// headers, so that the stand-in checks the updater against the interface
// rather than against a shared definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

namespace vela::appliance {

struct MtdInfoUser {
    uint8_t type;
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
static_assert(sizeof(MtdInfoUser) == 32);
static_assert(offsetof(MtdInfoUser, flags) == 4);
static_assert(offsetof(MtdInfoUser, size) == 8);
static_assert(offsetof(MtdInfoUser, erasesize) == 12);
static_assert(offsetof(MtdInfoUser, writesize) == 16);
static_assert(offsetof(MtdInfoUser, oobsize) == 20);
static_assert(offsetof(MtdInfoUser, padding) == 24);

struct EraseInfoUser {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(EraseInfoUser) == 8);

// The 64-bit erase that mtd-utils' libmtd tries before MEMERASE.
struct EraseInfoUser64 {
    uint64_t start;
    uint64_t length;
};
static_assert(sizeof(EraseInfoUser64) == 16);

struct PartitionPlacement {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(PartitionPlacement) == 8);

inline constexpr size_t kFisNameSize = 16;

struct FisEntryInfo {
    char name[kFisNameSize];
    uint32_t flashBase;
    uint32_t size;
    uint32_t dataLength;
};
static_assert(sizeof(FisEntryInfo) == 28);
static_assert(offsetof(FisEntryInfo, flashBase) == 16);
static_assert(offsetof(FisEntryInfo, dataLength) == 24);

// Byte offsets of the fields of one 256-byte image descriptor of the RedBoot
// flash directory (little-endian 32-bit values).
inline constexpr size_t kFisRecordSize = 256;
inline constexpr size_t kFisFlashBaseAt = 16;
inline constexpr size_t kFisMemBaseAt = 20;
inline constexpr size_t kFisSizeAt = 24;
inline constexpr size_t kFisEntryPointAt = 28;
inline constexpr size_t kFisDataLengthAt = 32;

inline constexpr uint8_t kMtdNorFlash = 3;
inline constexpr uint32_t kMtdCapNorFlash = 0x400 | 0x800;  // writeable, bit-writeable

inline constexpr unsigned kMemGetInfo = _IOR('M', 1, MtdInfoUser);
inline constexpr unsigned kMemErase = _IOW('M', 2, EraseInfoUser);
inline constexpr unsigned kMemLock = _IOW('M', 5, EraseInfoUser);
inline constexpr unsigned kMemUnlock = _IOW('M', 6, EraseInfoUser);
inline constexpr unsigned kMemErase64 = _IOW('M', 20, EraseInfoUser64);
inline constexpr unsigned kPlacePartition = _IOW('M', 0x16, PartitionPlacement);
inline constexpr unsigned kSetFisEntry = _IOW('M', 0x17, FisEntryInfo);

static_assert(kMemGetInfo == 0x80204D01u);
static_assert(kMemErase == 0x40084D02u);
static_assert(kMemLock == 0x40084D05u);
static_assert(kMemUnlock == 0x40084D06u);
static_assert(kPlacePartition == 0x40084D16u);
static_assert(kSetFisEntry == 0x401C4D17u);

// The three requests of the flash driver that lays the flash out itself into
// eight partitions. The driver takes the format request's unit count as the
// argument itself and reads or fills more bytes than the other two numbers
// encode; FUSE can only carry the bytes an argument points at, as many as
// the number says. So the tests hand them to the emulated flash in a
// carried form (tests/updater/flash/driver_request_carrier.cpp): the unit
// count by address, the block counts and the table with their true sizes.
inline constexpr int kDriverPartitionCount = 8;
inline constexpr unsigned kDriverFormat = 0x40044D18u;
inline constexpr unsigned kDriverSetLayout = 0x40044D19u;
inline constexpr unsigned kDriverGetTable = 0x80044D1Au;
inline constexpr unsigned kCarriedFormat = _IOW('M', 0x18, uint32_t);
inline constexpr unsigned kCarriedSetLayout = _IOW('M', 0x19, uint32_t[kDriverPartitionCount]);
inline constexpr unsigned kCarriedGetTable = _IOR('M', 0x1A, uint32_t[2 * kDriverPartitionCount]);
static_assert(kCarriedFormat == kDriverFormat);
static_assert(kCarriedSetLayout == 0x40204D19u);
static_assert(kCarriedGetTable == 0x80404D1Au);

// A request as the emulated flash takes it: one of the three requests above
// in its carried form, any other unchanged.
struct CarriedRequest {
    unsigned long number;
    void *argument;
};

// The carried form of request with argument; *pUnits holds the unit count
// of a format request and must outlive the request.
inline CarriedRequest CarryDriverRequest(unsigned long request, void *argument, uint32_t *pUnits)
{
    switch (request) {
    case kDriverFormat:
        *pUnits = uint32_t(reinterpret_cast<uintptr_t>(argument));
        return {kCarriedFormat, pUnits};
    case kDriverSetLayout:
        return {kCarriedSetLayout, argument};
    case kDriverGetTable:
        return {kCarriedGetTable, argument};
    default:
        return {request, argument};
    }
}

}  // namespace vela::appliance
