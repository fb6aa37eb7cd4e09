#include "updater/flash/flash_alt_scheme.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "updater/common/exec_util.h"
#include "updater/common/file_read.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/flash/flash_backup.h"
#include "updater/flash/flash_plan.h"

namespace {

constexpr const char kFlashDevice[] = "/dev/mtd0";
constexpr const char kCopyProgram[] = "/bin/dd";
constexpr const char kCopyBlockSize[] = "bs=16384";
constexpr int kProgressBase = 65;
constexpr int kProgressStep = 5;
// Blocks of all partitions together that still fit the flash.
constexpr int64_t kMaxTotalBlocks = kAltFlashUnits;

using Path = char[PATH_MAX];
using BlockCounts = uint32_t[kAltPartitions];

int64_t BlocksOf(uint64_t cb)
{
    return int64_t((cb + kAltEraseBlockSize - 1) / kAltEraseBlockSize);
}

std::string PatchDir()
{
    return std::string(gszPatchDir, strnlen(gszPatchDir, sizeof(gszPatchDir)));
}

// The scheme works on exactly eight rows, each with its record: a device
// index of 8 or more does not exist, and fewer rows would lay out the
// missing partitions with no blocks.
bool ValidArguments(const char *szFn, const FIS_DIRECTORY_RECORD *pRecords, int32_t cRecords)
{
    if (pRecords == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(szFn, "parameter error ");
        return false;
    }
    if (gcPatchInfo > 0 && (gcPatchInfo != kAltPartitions || cRecords < kAltPartitions)) {
        UPDT_LOG_FN(szFn, "parameter error: %d rows, %d records, %d needed", int(gcPatchInfo), int(cRecords),
                    kAltPartitions);
        return false;
    }
    for (int i = 0; i < gcPatchInfo; ++i) {
        if (grgPatchInfo[i].part == nullptr || grgPatchInfo[i].file == nullptr) {
            UPDT_LOG_FN(szFn, "parameter error: row %d is empty", i);
            return false;
        }
    }
    return true;
}

// "if=", "of=" and the block size, with "count=" when only the start of
// the source is copied; logged as one command line.
bool RunCopy(const char *szSource, int iDevice, std::optional<int64_t> cBlocks, bool fNamedLog, const char *szFn)
{
    Path szIf;
    Path szOf;
    if (!UPDTFormatPathFn(szFn, szIf, "if=%s", szSource) || !UPDTFormatPathFn(szFn, szOf, "of=/dev/mtd%d", iDevice)) {
        return false;
    }
    std::string command = std::string(kCopyProgram) + " if=\"" + szSource + "\" of=\"/dev/mtd" +
                          std::to_string(iDevice) + "\" " + kCopyBlockSize;
    char szCount[32] = {};
    if (cBlocks) {
        snprintf(szCount, sizeof(szCount), "count=%lld", (long long)*cBlocks);
        command += std::string(" ") + szCount;
    }
    if (fNamedLog) {
        UPDT_LOG_FN(szFn, "command=[%s]", command.c_str());
    } else {
        syslog(LOG_ERR, "szCmd=[%s]", command.c_str());
    }
    return UPDTRunLogged(command, kCopyProgram, szIf, szOf, kCopyBlockSize, cBlocks ? szCount : nullptr);
}

bool ImageFileOf(const char *szFn, const PATCH_INFO &row, Path &szFile)
{
    return UPDTFormatPathFn(szFn, szFile, "%s/%s", PatchDir().c_str(), row.file);
}

// What one partition is written from: the package's image, or the
// partition's backup when the package does not carry the image.
struct Source {
    Path szPath;
    bool fBackup = false;
    // Set when only the first blocks of a backup are copied.
    std::optional<int64_t> cBlocks;
};

// The image of a package, taken only as a regular file of the package (a
// link is never followed, a FIFO or device never opened), or a backup file
// as this updater made it; invalid, logged, otherwise.
vela::UniqueFd OpenSource(const char *szFn, const PATCH_INFO &row, const FIS_DIRECTORY_RECORD &record,
                          Source *pSource, struct stat *pSt)
{
    if (!ImageFileOf(szFn, row, pSource->szPath)) {
        return vela::UniqueFd();
    }
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    vela::UniqueFd file = UPDTOpenPackageFile(pSource->szPath, &state);
    pSource->fBackup = state == UPDT_PACKAGE_FILE::Absent;
    if (state == UPDT_PACKAGE_FILE::Refused ||
        (pSource->fBackup && !UPDTBackupFileOf(szFn, record, pSource->szPath))) {
        return vela::UniqueFd();
    }
    if (pSource->fBackup) {
        file = UPDTOpenRegular(pSource->szPath, pSt);
    } else if (file.valid() && fstat(file.get(), pSt) != 0) {
        file.reset();
    }
    if (!file.valid()) {
        UPDT_LOG_FN(szFn, "cannot open [%s]: (%d) %s", pSource->szPath, errno, strerror(errno));
        return vela::UniqueFd();
    }
    return file;
}

// A source must be a file that can be read and that fits the partition as
// it will be laid out; a backup larger than its shrunk partition is copied
// up to the partition's data, which its balance guarantees to fit. Checked
// for every row before the flash is formatted or written, so that a bad
// source stops the update with the flash untouched.
bool PrepareSource(const char *szFn, const PATCH_INFO &row, const FIS_DIRECTORY_RECORD &record, Source *pSource)
{
    struct stat st;
    if (!OpenSource(szFn, row, record, pSource, &st).valid()) {
        return false;
    }
    if (!pSource->fBackup && st.st_size == 0) {
        UPDT_LOG_FN(szFn, "[%s] is empty or not a file", pSource->szPath);
        return false;
    }
    const uint64_t cbSource = uint64_t(st.st_size);
    if (cbSource <= row.size) {
        return true;
    }
    const uint64_t cbData = uint32_t(row.datalen);
    const int64_t cBlocks = BlocksOf(cbData);
    if (pSource->fBackup && cbData <= cbSource && uint64_t(cBlocks) * kAltEraseBlockSize <= row.size) {
        pSource->cBlocks = cBlocks;
        return true;
    }
    UPDT_LOG_FN(szFn, "[%s] of %llu bytes exceeds partition [%s] of %u bytes", pSource->szPath,
                (unsigned long long)cbSource, row.part, row.size);
    return false;
}

bool PrepareSources(const char *szFn, const FIS_DIRECTORY_RECORD *pRecords, bool fAll, Source (&sources)[kAltPartitions])
{
    for (int i = 0; i < gcPatchInfo; ++i) {
        if ((fAll || grgPatchInfo[i].fneedupdate != 0) &&
            !PrepareSource(szFn, grgPatchInfo[i], pRecords[i], &sources[i])) {
            return false;
        }
    }
    return true;
}

// A backup to restore a partition of the record's size from.
bool CheckBackup(const char *szFn, const FIS_DIRECTORY_RECORD &record, Path &szFile)
{
    if (!UPDTBackupFileOf(szFn, record, szFile)) {
        return false;
    }
    struct stat st;
    if (!UPDTOpenRegular(szFile, &st).valid() || uint64_t(st.st_size) > record.size) {
        UPDT_LOG_FN(szFn, "backup [%s] is missing or does not fit", szFile);
        return false;
    }
    return true;
}

void LogPlannedRow(const PATCH_INFO &row, int64_t cBlocks)
{
    syslog(LOG_ERR,
           "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
           "fneedupdate[%d]",
           row.part, row.file, row.start, int(row.size), (unsigned long)uint32_t(row.datalen), int(cBlocks),
           row.balance, row.fneedupdate);
}

// Fills one row from its record and the package; the row's block count,
// or none when the package's file cannot be used as an image.
std::optional<int64_t> PlanRow(PATCH_INFO &row, const FIS_DIRECTORY_RECORD &record)
{
    static constexpr const char kFn[] = "UPDTMSysInitPatchInfo";
    row.start = record.flash_base;
    row.size = record.size;
    row.resize = 0;
    uint64_t cbImage = record.data_length;
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    const vela::UniqueFd image = UPDTOpenPackageFile(row.file, &state);
    struct stat st;
    if (state == UPDT_PACKAGE_FILE::Refused || (image.valid() && fstat(image.get(), &st) != 0)) {
        UPDT_LOG_FN(kFn, "file [%s] of the patch package cannot be used", row.file);
        return std::nullopt;
    }
    if (state == UPDT_PACKAGE_FILE::Absent) {
        UPDT_LOG_FN(kFn, "file [%s] not included in the patch package ", row.file);
        row.datalen = int32_t(record.data_length);
        row.fneedupdate = 0;
    } else {
        cbImage = uint64_t(st.st_size);
        row.datalen = int32_t(uint32_t(cbImage));
        row.fneedupdate = 1;
    }
    const int64_t cBlocks = BlocksOf(cbImage);
    row.balance = int32_t(int64_t(row.size / kAltEraseBlockSize) - cBlocks);
    LogPlannedRow(row, cBlocks);
    return cBlocks;
}

void BlockCountsOfRows(BlockCounts &counts)
{
    for (int i = 0; i < kAltPartitions; ++i) {
        counts[i] = uint32_t(BlocksOf(grgPatchInfo[i].size));
    }
}

bool NeedsRepartition()
{
    for (int i = 0; i < gcPatchInfo; ++i) {
        if (grgPatchInfo[i].balance < 0) {
            return true;
        }
    }
    return false;
}

// In a group update nothing restores a partition, so every image must be
// in the package before the flash is laid out anew.
bool GroupImagesPresent(const char *szFn)
{
    for (int i = 0; i < gcPatchInfo; ++i) {
        Path szImage;
        if (!ImageFileOf(szFn, grgPatchInfo[i], szImage)) {
            return false;
        }
        const UPDT_PACKAGE_FILE state = UPDTCheckPackageFile(szImage);
        if (state == UPDT_PACKAGE_FILE::Absent) {
            UPDT_LOG_FN(szFn, "failed to update. [%s] does not exist", grgPatchInfo[i].file);
        }
        if (state != UPDT_PACKAGE_FILE::Regular) {
            return false;
        }
    }
    return true;
}

// The resize works on a copy, ended by an empty row as it expects, so that
// a refused resize leaves the plan as it was.
bool ResizeRows(const char *szFn)
{
    PATCH_INFO rows[kAltPartitions + 1] = {};
    std::copy(grgPatchInfo, grgPatchInfo + kAltPartitions, rows);
    if (ErrUPDTAdjustPartitionSize(rows, kAltPartitions) == -1) {
        UPDT_LOG_FN(szFn, "fail to resize");
        return false;
    }
    std::copy(rows, rows + kAltPartitions, grgPatchInfo);
    return true;
}

}  // namespace

int32_t UPDTMSysGetPartitionInfo(FIS_DIRECTORY_RECORD *pRecords)
{
    if (pRecords == nullptr || gcPatchInfo != kAltPartitions) {
        UPDT_LOG_FN(__func__, "parameter error");
        return -1;
    }
    // A record's name holds 15 characters and its terminator; a longer one
    // would be cut into another name.
    for (int i = 0; i < kAltPartitions; ++i) {
        const char *szName = grgPatchInfo[i].part;
        if (szName == nullptr || strlen(szName) >= FIS_NAME_SIZE) {
            UPDT_LOG_FN(__func__, "partition name of row %d missing or too long", i);
            return -1;
        }
    }
    ALT_PARTITION_ENTRY table[kAltPartitions] = {};
    vela::UniqueFd device(open(kFlashDevice, O_RDWR | O_CLOEXEC));
    if (!device.valid()) {
        UPDT_LOG_FN(__func__, "fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(device.get(), VELA_MTD_GET_LAYOUT, table) == -1) {
        UPDT_LOG_FN(__func__, "fail to get partition information, errno = %d", errno);
        return -1;
    }
    uint64_t base = 0;
    for (int i = 0; i < kAltPartitions; ++i) {
        base += table[i].size;
    }
    // A table beyond the flash would give places that do not exist.
    if (base > uint64_t(kAltFlashUnits) * kAltEraseBlockSize) {
        UPDT_LOG_FN(__func__, "the partitions exceed the flash (%llu bytes)", (unsigned long long)base);
        return -1;
    }
    base = 0;
    for (int i = 0; i < kAltPartitions; ++i) {
        FIS_DIRECTORY_RECORD &record = pRecords[i];
        strncpy(record.name, grgPatchInfo[i].part, sizeof(record.name));
        record.flash_base = uint32_t(base);
        record.size = table[i].size;
        record.data_length = table[i].data_length;
        base += table[i].size;
    }
    return kAltPartitions;
}

int UPDTMSysInitPatchInfo(const FIS_DIRECTORY_RECORD *pRecords, int32_t cRecords)
{
    if (pRecords == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(__func__, "parameter error ");
        return -1;
    }
    gEraseBlockSize = kAltEraseBlockSize;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", int(kAltFlashUnits),
           int(kAltEraseBlockSize));
    if (gcPatchInfo <= 0) {
        return 0;
    }
    if (!ValidArguments(__func__, pRecords, cRecords)) {
        return -1;
    }
    int64_t cTotal = 0;
    for (int i = 0; i < gcPatchInfo; ++i) {
        const std::optional<int64_t> cBlocks = PlanRow(grgPatchInfo[i], pRecords[i]);
        if (!cBlocks) {
            return -1;
        }
        cTotal += *cBlocks;
    }
    if (cTotal > kMaxTotalBlocks) {
        UPDT_LOG_FN(__func__, "the binary size exceeds flash size limit(total = %d blocks)", int(cTotal));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const uint32_t *pBlockCounts, int32_t cCounts)
{
    if (cCounts != kAltPartitions || pBlockCounts == nullptr) {
        UPDT_LOG_FN(__func__, "parameter error");
        return -1;
    }
    BlockCounts counts;
    std::copy(pBlockCounts, pBlockCounts + kAltPartitions, counts);
    vela::UniqueFd device(open(kFlashDevice, O_RDWR | O_CLOEXEC));
    if (!device.valid()) {
        UPDT_LOG_FN(__func__, "failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(device.get(), VELA_MTD_FORMAT, static_cast<unsigned long>(kAltFlashUnits)) == -1) {
        UPDT_LOG_FN(__func__, "failed to format, errno = %d", errno);
        return -1;
    }
    if (ioctl(device.get(), VELA_MTD_SET_LAYOUT, counts) == -1) {
        UPDT_LOG_FN(__func__, "failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const FIS_DIRECTORY_RECORD *pRecords, int32_t cRecords, int32_t *pfRepartitioned)
{
    if (!ValidArguments(__func__, pRecords, cRecords)) {
        return -1;
    }
    if (pfRepartitioned == nullptr) {
        UPDT_LOG_FN(__func__, "parameter error ");
        return -1;
    }
    if (gcPatchInfo <= 0) {
        return 0;
    }
    Source sources[kAltPartitions];
    if (NeedsRepartition()) {
        UPDT_LOG_FN(__func__, "NEED RE-PARTITION!!");
        if ((gfGroupUpdate == 1 && !GroupImagesPresent(__func__)) || !ResizeRows(__func__) ||
            !PrepareSources(__func__, pRecords, true, sources)) {
            return -1;
        }
        BlockCounts counts;
        BlockCountsOfRows(counts);
        if (UPDTMSysFormat(counts, kAltPartitions) == -1) {
            UPDT_LOG_FN(__func__, "fail to resize");
            return -1;
        }
        *pfRepartitioned = 1;
    } else if (!PrepareSources(__func__, pRecords, *pfRepartitioned != 0, sources)) {
        return -1;
    }
    for (int i = 0; i < gcPatchInfo; ++i) {
        const PATCH_INFO &row = grgPatchInfo[i];
        if (*pfRepartitioned == 0 && row.fneedupdate == 0) {
            UPDT_LOG_NAMED(__func__, "skip updating [%s]", row.part);
            continue;
        }
        if (!RunCopy(sources[i].szPath, i, sources[i].cBlocks, false, __func__)) {
            return -1;
        }
        (void)UPDTSetProgress(UPDT_PHASE_FLASH, kProgressBase + kProgressStep * i);
        UPDT_LOG_NAMED(__func__, "Finish updating [%s]", row.part);
    }
    return 0;
}

int UPDTMSysRollBack(const FIS_DIRECTORY_RECORD *pRecords, int32_t cRecords, int32_t fRepartitioned)
{
    if (!ValidArguments(__func__, pRecords, cRecords)) {
        return -1;
    }
    if (fRepartitioned == 1) {
        // Laying the old partitions out again erases them all, so every
        // backup must be there first.
        for (int i = 0; i < gcPatchInfo; ++i) {
            Path szBackup;
            if (!CheckBackup(__func__, pRecords[i], szBackup)) {
                return -1;
            }
        }
        BlockCounts counts;
        for (int i = 0; i < kAltPartitions; ++i) {
            counts[i] = uint32_t(BlocksOf(pRecords[i].size));
        }
        if (UPDTMSysFormat(counts, kAltPartitions) == -1) {
            UPDT_LOG_FN(__func__, "fail to resize");
            return -1;
        }
    }
    // Each partition is a boot image on its own: one that cannot be
    // restored must not keep the others from being restored.
    bool fAllRestored = true;
    for (int i = 0; i < gcPatchInfo; ++i) {
        Path szBackup;
        if (!CheckBackup(__func__, pRecords[i], szBackup) || !RunCopy(szBackup, i, std::nullopt, true, __func__)) {
            fAllRestored = false;
            continue;
        }
        (void)UPDTSetProgress(UPDT_PHASE_FLASH, kProgressBase + kProgressStep * i);
        UPDT_LOG_NAMED(__func__, "Finish updating [%s]", grgPatchInfo[i].part);
    }
    return fAllRestored ? 0 : -1;
}
