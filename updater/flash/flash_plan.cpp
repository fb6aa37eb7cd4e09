#include "updater/flash/flash_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "mtd/vela_mtd.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/run_state.h"
#include "updater/common/work_file.h"

MTD_DEVICE_MAP grgMtdDeviceMap[kMtdDeviceMapRows];
char gszDevMtdPartition[32];
uint32_t gEraseBlockSize;

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kCksumProgram[] = "/usr/bin/cksum";
constexpr const char kCopyProgram[] = "/bin/cp";
constexpr const char kBootLoaderName[] = "RedBoot";
constexpr const char kBootLoaderFile[] = "RedBoot.msys";
constexpr const char kBootLoaderDevice[] = "/dev/mtd0";
constexpr const char kWorkFile[] = "/tmp/imgbuff.tmp";
constexpr mode_t kWorkFileMode = 0600;
constexpr size_t kCksumWord = 16;

constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS Directory"};

// What the boot-loader comparison reads as the boot loader in flash.
std::string gBootLoaderSource = kBootLoaderDevice;

// Record names fill 16 bytes and need not end in a zero.
bool RecordNameIs(const FIS_DIRECTORY_RECORD &record, const char *szName)
{
    const size_t cch = strlen(szName);
    return cch == strnlen(record.name, sizeof(record.name)) && strncasecmp(record.name, szName, cch) == 0;
}

// Erase blocks an image of cbImage bytes occupies, rounded up.
int64_t BlocksOf(uint64_t cbImage)
{
    return int64_t(cbImage / gEraseBlockSize + (cbImage % gEraseBlockSize != 0 ? 1 : 0));
}

int32_t BalanceOf(uint32_t cbPartition, uint64_t cbImage)
{
    return int32_t(int64_t(cbPartition / gEraseBlockSize) - BlocksOf(cbImage));
}

enum class Comparison { Equal, Different, Failed };

bool AppendErasedBytes(int fd, long long cbPadding)
{
    char rgbErased[4096];
    memset(rgbErased, 0xFF, sizeof(rgbErased));
    while (cbPadding > 0) {
        const size_t cb = cbPadding < static_cast<long long>(sizeof(rgbErased)) ? size_t(cbPadding) : sizeof(rgbErased);
        const ssize_t written = write(fd, rgbErased, cb);
        if (written <= 0) {
            return false;
        }
        cbPadding -= written;
    }
    return true;
}

bool ParseByteCount(const char *szWord, long long *pValue)
{
    char *pEnd = nullptr;
    errno = 0;
    *pValue = strtoll(szWord, &pEnd, 10);
    return szWord[0] != '\0' && *pEnd == '\0' && errno == 0;
}

// Compares the boot loader in flash with the package's image padded with
// erased bytes to the device's length. A comparison that cannot be made is
// a failure, never "equal": a new boot loader must not be skipped unseen.
Comparison CompareBootLoader(const PATCH_INFO &row)
{
    char szDeviceCksum[kCksumWord] = {};
    char szDeviceSize[kCksumWord] = {};
    if (UPDTGetCksum(gBootLoaderSource.c_str(), szDeviceCksum, szDeviceSize) != 0 || szDeviceCksum[0] == '\0') {
        return Comparison::Failed;
    }
    long long cbDevice = 0;
    if (!ParseByteCount(szDeviceSize, &cbDevice)) {
        UPDT_LOG("fail to get the size of %s", gBootLoaderSource.c_str());
        return Comparison::Failed;
    }

    // The copy is made into a file of this run's own, so that nothing
    // planted in /tmp can take the copy or the padding elsewhere.
    const UPDTWorkFile workFile(kWorkFile, kWorkFileMode);
    if (!workFile.valid()) {
        UPDT_LOG("fail to open %s", kWorkFile);
        return Comparison::Failed;
    }
    const int status = VLIBCProcExecl(kCopyProgram, PROC_FLAGS_UPDATER, "--", row.file, workFile.path(), nullptr);
    if (status != 0) {
        UPDT_LOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", row.file, status);
        return Comparison::Failed;
    }
    if (lseek(workFile.fd(), 0, SEEK_END) < 0 || !AppendErasedBytes(workFile.fd(), cbDevice - row.datalen)) {
        UPDT_LOG("fail to write %s", kWorkFile);
        return Comparison::Failed;
    }

    char szImageCksum[kCksumWord] = {};
    char szImageSize[kCksumWord] = {};
    if (UPDTGetCksum(workFile.path(), szImageCksum, szImageSize) != 0 || szImageCksum[0] == '\0') {
        return Comparison::Failed;
    }
    return strcmp(szDeviceCksum, szImageCksum) == 0 ? Comparison::Equal : Comparison::Different;
}

void KeepRow(PATCH_INFO &row, const FIS_DIRECTORY_RECORD &record)
{
    row.datalen = int32_t(record.data_length);
    row.balance = BalanceOf(row.size, record.data_length);
    row.fneedupdate = 0;
}

// Fills one row; the blocks its image adds to the total go to *pcBlocks.
// false when the plan must fail.
bool PlanRow(PATCH_INFO &row, int iRow, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords, int64_t *pcBlocks)
{
    static constexpr const char kFn[] = "UPDTInitPatchInfo";
    *pcBlocks = 0;
    const int idx = GetIdxByName(row.part, pDirectory, cRecords);
    if (idx < 0) {
        UPDT_LOG_FN(kFn, "get idx of partition %d [%s] fail", iRow, row.part);
        return false;
    }
    const FIS_DIRECTORY_RECORD &record = pDirectory[idx];
    row.start = record.flash_base;
    row.size = record.size;
    row.resize = 0;

    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    const vela::UniqueFd image = UPDTOpenPackageFile(row.file, &state);
    struct stat st;
    if (state == UPDT_PACKAGE_FILE::Refused || (image.valid() && fstat(image.get(), &st) != 0)) {
        UPDT_LOG_FN(kFn, "file [%s] of the patch package cannot be used", row.file);
        return false;
    }
    if (state == UPDT_PACKAGE_FILE::Absent) {
        UPDT_LOG_FN(kFn, "file [%s] not included in the patch package ", row.file);
        KeepRow(row, record);
    } else {
        row.datalen = int32_t(uint32_t(st.st_size));
        row.balance = BalanceOf(row.size, uint64_t(st.st_size));
        row.fneedupdate = 1;
        *pcBlocks = BlocksOf(uint64_t(st.st_size));
        if (strcmp(row.file, kBootLoaderFile) == 0) {
            const Comparison comparison = CompareBootLoader(row);
            if (comparison == Comparison::Failed) {
                UPDT_LOG_FN(kFn, "cannot compare [%s] with the boot loader in flash", row.file);
                return false;
            }
            if (comparison == Comparison::Equal) {
                syslog(LOG_ERR, "Skipping %s due to the checksum matches", row.file);
                KeepRow(row, record);
                *pcBlocks = 0;
            }
        }
    }
    syslog(LOG_ERR, "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] fneedupdate[%d]",
           row.part, row.file, row.start, int(row.size), (unsigned long)uint32_t(row.datalen), int(*pcBlocks),
           row.balance, row.fneedupdate);
    return true;
}

// Bytes from the boot loader's start to the end of the flash directory's
// partition, or 0 when the directory does not lie behind the boot loader.
uint32_t FlashSize(const char *szFn, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords, uint32_t *pBase)
{
    uint32_t directoryBase = 0;
    uint32_t directorySize = 0;
    uint32_t bootLoaderBase = 0;
    for (int32_t i = 0; i < cRecords; ++i) {
        if (RecordNameIs(pDirectory[i], kFisDirectoryName)) {
            directoryBase = pDirectory[i].flash_base;
            directorySize = pDirectory[i].size;
        } else if (RecordNameIs(pDirectory[i], kBootLoaderName)) {
            bootLoaderBase = pDirectory[i].flash_base;
        }
    }
    if (directorySize == 0 || bootLoaderBase >= directoryBase) {
        UPDT_LOG_FN(szFn, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", (unsigned long)directoryBase,
                    (unsigned long)bootLoaderBase, (unsigned long)directorySize);
        return 0;
    }
    *pBase = bootLoaderBase;
    return directoryBase + directorySize - bootLoaderBase;
}

// A partition's place in the flash.
struct Place {
    std::string name;
    uint32_t start;
    uint32_t size;
};

// Every place inside the flash and apart from every other; the first that
// is not is logged under szFn.
bool PlacesApart(const char *szFn, const std::vector<Place> &places, uint32_t flashBase, uint32_t cbFlash)
{
    const uint64_t flashEnd = uint64_t(flashBase) + cbFlash;
    for (size_t i = 0; i < places.size(); ++i) {
        const Place &a = places[i];
        if (a.size == 0) {
            continue;
        }
        const uint64_t aEnd = uint64_t(a.start) + a.size;
        if (a.start < flashBase || aEnd > flashEnd) {
            UPDT_LOG_FN(szFn, "partition [%s] at 0x%08X size 0x%08X lies outside the flash", a.name.c_str(), a.start,
                        a.size);
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            const Place &b = places[j];
            if (b.size != 0 && a.start < uint64_t(b.start) + b.size && b.start < aEnd) {
                UPDT_LOG_FN(szFn, "partitions [%s] and [%s] overlap", b.name.c_str(), a.name.c_str());
                return false;
            }
        }
    }
    return true;
}

// Every record must lie inside the flash and apart from every other: a
// directory whose rewrite was cut off between two moved entries describes
// partitions on top of each other, and writing by it would overwrite one
// image with the next.
bool DirectoryConsistent(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords, uint32_t flashBase,
                         uint32_t cbFlash)
{
    std::vector<Place> places;
    for (int32_t i = 0; i < cRecords; ++i) {
        places.push_back({UPDTRecordName(pDirectory[i]), pDirectory[i].flash_base, pDirectory[i].size});
    }
    return PlacesApart("UPDTInitPatchInfo", places, flashBase, cbFlash);
}

bool ReadEraseBlockSize()
{
    static constexpr const char kFn[] = "UPDTInitPatchInfo";
    const char *szDevice = SzUPDTGetDeviceByName(kFisDirectoryName);
    mtd_info_user info = {};
    if (szDevice == nullptr || VELAMTDGetDeviceInfo(szDevice, &info, sizeof(info)) == -1) {
        UPDT_LOG_FN(kFn, "fail to get device info");
        return false;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        UPDT_LOG_FN(kFn, "gEraseBlockSize == 0");
        return false;
    }
    return true;
}

// The donor of one erase block for row iNeedy: the non-fixed row with the
// greatest balance, the earlier one between equals; -1 when none.
int FindDonor(const PATCH_INFO *pTable, int32_t cRows, int iNeedy)
{
    int iDonor = -1;
    for (int i = 0; i < cRows; ++i) {
        if (i == iNeedy || UPDTIsFixedPartition(pTable[i].part)) {
            continue;
        }
        if (iDonor < 0 || pTable[i].balance > pTable[iDonor].balance) {
            iDonor = i;
        }
    }
    return iDonor;
}

// Fixed partitions never move, so one that is short of blocks cannot be
// helped; refusing before any block moves leaves the rows as the plan made
// them.
bool FixedPartitionShort(const PATCH_INFO *pTable, int32_t cRows)
{
    static constexpr const char kFn[] = "ErrUPDTAdjustPartitionSize";
    for (int i = 0; i < cRows; ++i) {
        if (UPDTRowShortOfBlocks(pTable[i]) && UPDTIsFixedPartition(pTable[i].part)) {
            UPDT_LOG_FN(kFn, "fixed partition [%s] lacks %d blocks", pTable[i].part, -pTable[i].balance);
            return true;
        }
    }
    return false;
}

// Every partition behind one that grew or shrank moves by the blocks
// gained or given up in front of it. Behind in flash: a directory may list
// the kernel's partition before the ramdisk's that lies in front of it, and
// moving what follows the kernel in the table would grow the kernel over
// the partitions behind it.
void ShiftPartitions(PATCH_INFO *pTable)
{
    std::vector<PATCH_INFO *> inFlashOrder;
    for (PATCH_INFO *pRow = pTable; pRow->part != nullptr; ++pRow) {
        inFlashOrder.push_back(pRow);
    }
    std::stable_sort(inFlashOrder.begin(), inFlashOrder.end(),
                     [](const PATCH_INFO *pA, const PATCH_INFO *pB) { return pA->start < pB->start; });
    int64_t shift = 0;
    for (PATCH_INFO *pRow : inFlashOrder) {
        if (UPDTIsFixedPartition(pRow->part) || (shift == 0 && pRow->resize == 0)) {
            continue;
        }
        pRow->fneedupdate = 1;
        pRow->start = uint32_t(int64_t(pRow->start) + shift * gEraseBlockSize);
        pRow->size = uint32_t(int64_t(pRow->size) + int64_t(pRow->resize) * gEraseBlockSize);
        shift += pRow->resize;
    }
}

}  // namespace

int UPDTInitPatchInfo(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    static constexpr const char kFn[] = "UPDTInitPatchInfo";
    if (pDirectory == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(kFn, "parameter error ");
        return -1;
    }
    if (!ReadEraseBlockSize()) {
        return -1;
    }
    uint32_t flashBase = 0;
    const uint32_t cbFlash = FlashSize(kFn, pDirectory, cRecords, &flashBase);
    if (cbFlash == 0) {
        UPDT_LOG_FN(kFn, "flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", cbFlash, gEraseBlockSize);
    if (!DirectoryConsistent(pDirectory, cRecords, flashBase, cbFlash)) {
        UPDT_LOG_FN(kFn, "the flash directory is inconsistent");
        return -1;
    }

    int64_t cBlocksTotal = 0;
    for (int i = 0; i < gcPatchInfo; ++i) {
        int64_t cBlocks = 0;
        if (!PlanRow(grgPatchInfo[i], i, pDirectory, cRecords, &cBlocks)) {
            return -1;
        }
        cBlocksTotal += cBlocks;
    }
    if (cBlocksTotal > int64_t(cbFlash / gEraseBlockSize)) {
        UPDT_LOG_FN(kFn, "the binary size exceeds flash size limit(total = %d)", int(cBlocksTotal));
        return -1;
    }
    return 0;
}

void UPDTPlanBootLoaderFrom(const char *szPath)
{
    gBootLoaderSource = szPath != nullptr ? szPath : kBootLoaderDevice;
}

int ErrUPDTAdjustPartitionSize(PATCH_INFO *pTable, int32_t cRows)
{
    static constexpr const char kFn[] = "ErrUPDTAdjustPartitionSize";
    if (pTable == nullptr) {
        UPDT_LOG_FN(kFn, "parameter error");
        return -1;
    }
    if (FixedPartitionShort(pTable, cRows)) {
        UPDT_LOG_FN(kFn, "negative balance");
        return -1;
    }
    for (int i = 0; i < cRows; ++i) {
        while (UPDTRowShortOfBlocks(pTable[i])) {
            const int iDonor = FindDonor(pTable, cRows, i);
            if (iDonor < 0 || pTable[iDonor].balance <= 0) {
                UPDT_LOG_FN(kFn, "negative balance");
                return -1;
            }
            --pTable[iDonor].balance;
            --pTable[iDonor].resize;
            ++pTable[i].balance;
            ++pTable[i].resize;
        }
    }
    ShiftPartitions(pTable);
    return 0;
}

bool UPDTPlanFitsTheFlash(const char *szFn, const PATCH_INFO *pTable, int32_t cRows,
                          const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    uint32_t flashBase = 0;
    const uint32_t cbFlash = FlashSize(szFn, pDirectory, cRecords, &flashBase);
    if (cbFlash == 0) {
        UPDT_LOG_FN(szFn, "flashsize == 0");
        return false;
    }
    std::vector<Place> places;
    for (int32_t i = 0; i < cRows; ++i) {
        places.push_back({pTable[i].part, pTable[i].start, pTable[i].size});
    }
    // A record that no row names keeps its place, and no row may move onto
    // it.
    for (int32_t i = 0; i < cRecords; ++i) {
        const FIS_DIRECTORY_RECORD &record = pDirectory[i];
        const auto namesIt = [&record](const PATCH_INFO &row) { return RecordNameIs(record, row.part); };
        if (std::none_of(pTable, pTable + cRows, namesIt)) {
            places.push_back({UPDTRecordName(record), record.flash_base, record.size});
        }
    }
    return PlacesApart(szFn, places, flashBase, cbFlash);
}

bool UPDTDataLengthsFit(const char *szFn, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    for (int32_t i = 0; i < cRecords; ++i) {
        if (pDirectory[i].data_length > pDirectory[i].size) {
            UPDT_LOG_FN(szFn, "[%s] holds 0x%08X bytes of data in 0x%08X bytes", UPDTRecordName(pDirectory[i]).c_str(),
                        pDirectory[i].data_length, pDirectory[i].size);
            return false;
        }
    }
    return true;
}

int UPDTIsFixedPartition(const char *szName)
{
    if (szName == nullptr) {
        return 0;
    }
    for (const char *szFixed : kFixedPartitions) {
        if (strcasecmp(szName, szFixed) == 0) {
            return 1;
        }
    }
    return 0;
}

int GetIdxByName(const char *szName, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    if (szName == nullptr || pDirectory == nullptr) {
        UPDT_LOG_FN(__func__, "parameter error");
        return -1;
    }
    for (int32_t i = 0; i < cRecords; ++i) {
        if (RecordNameIs(pDirectory[i], szName)) {
            return i;
        }
    }
    UPDT_LOG_FN(__func__, "unknown partition name [%s]", szName);
    return -1;
}

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (szName == nullptr) {
        UPDT_LOG_FN(__func__, "parameter error");
        return nullptr;
    }
    for (const MTD_DEVICE_MAP &entry : grgMtdDeviceMap) {
        if (entry.name == nullptr) {
            break;
        }
        if (strcasecmp(entry.name, szName) == 0) {
            return entry.device;
        }
    }
    UPDT_LOG_FN(__func__, "unknown partition name [%s]", szName);
    return nullptr;
}

int UPDTGetCksum(const char *szPath, char *szCksum, char *szSize)
{
    if (szPath == nullptr || szCksum == nullptr || szSize == nullptr) {
        return -1;
    }
    vela::UniquePipe stream(VLIBCProcPopen(kCksumProgram, "r", szPath, nullptr));
    if (!stream) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    // The buffers hold 16 bytes: a word of 15 characters and its zero.
    if (fscanf(stream.get(), "%15s", szCksum) != 1) {
        UPDT_LOG("Fail to get checksum, err=%m");
    }
    if (fscanf(stream.get(), "%15s", szSize) != 1) {
        UPDT_LOG("Fail to get file size, err=%m");
    }
    return 0;
}
