/*
 * Reads the first sector, length and type of one disk partition by running the partition tool
 * through a pipe, asking for a listing of that partition only, and parsing the first line it
 * prints. FormatArguments builds the two arguments for the listing, and ParseSfdiskLine turns the
 * line into numbers.
 */
#include <cstdio>
#include <cstring>

#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "disk/sfdisk_line.h"
#include "disk/vela_disk.h"

namespace {
constexpr char kDevPrefix[] = "/dev/";
constexpr size_t kArgSize = 64;
constexpr int kLineSize = 256;

// "-N<n>" and "/dev/<disk>"; false when either would not fit, so that no
// cut device name ever reaches the command.
bool FormatArguments(int32_t partNo, const char *szDisk, char (&szPart)[kArgSize],
                     char (&szDev)[kArgSize])
{
    // "sda" and "/dev/sda" both become "sda", so szDev is "/dev/sda" in either case.
    if (strncmp(szDisk, kDevPrefix, sizeof(kDevPrefix) - 1) == 0) {
        szDisk += sizeof(kDevPrefix) - 1;
    }
    int cchPart = snprintf(szPart, sizeof(szPart), "-N%d", partNo);
    int cchDev = snprintf(szDev, sizeof(szDev), "/dev/%s", szDisk);
    // snprintf returns the length it would have written, so any cut shows up here: "/dev/" plus a
    // 59-character name makes 64 characters, which needs 65 bytes, so the largest name accepted
    // has 58 characters.
    return cchPart >= 0 && static_cast<size_t>(cchPart) < sizeof(szPart) && cchDev >= 0 &&
           static_cast<size_t>(cchDev) < sizeof(szDev);
}
}  // namespace

int64_t RCPartitionConfigs(int32_t partNo, const char *szDisk, uint64_t *pStartSector,
                           uint32_t *pType)
{
    // Partition numbers start at 1, so 0 and negative numbers are refused before anything runs.
    if (szDisk == nullptr || partNo <= 0 || pStartSector == nullptr || pType == nullptr) {
        return -1;
    }
    char szPart[kArgSize];
    char szDev[kArgSize];
    if (!FormatArguments(partNo, szDisk, szPart, szDev)) {
        return -1;
    }
    // Only the first line counts; the listing's exit status is not used.
    vela::UniquePipe sfdisk(VLIBCProcPopen(SZ_SFDISK_PATH, "r", "-l", "-uS", szPart, szDev,
                                           static_cast<const char *>(nullptr)));
    if (!sfdisk) {
        return -1;
    }
    char szLine[kLineSize] = {};
    // A listing with no output reaches end of file at once and gives -1.
    if (VLIBCProcFgets(szLine, sizeof(szLine), sfdisk.get()) == nullptr) {
        return -1;
    }
    SFDISK_PARTITION partition{};
    if (!ParseSfdiskLine(szLine, &partition)) {
        return -1;
    }
    *pStartSector = partition.startSector;
    *pType = partition.type;
    // The length is the sectors column as parsed; it is not worked out from the first and last
    // sectors.
    return partition.cSectors;
}
