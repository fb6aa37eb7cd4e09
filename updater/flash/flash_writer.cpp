#include "updater/flash/flash_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/scoped.h"
#include "mtd/vela_mtd.h"
#include "system/vela_system.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/flash/flash_plan.h"
#include "updater/post/checksum_lines.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kDoPatch[] = "UPDTDoPatch";
constexpr const char kCheckImages[] = "UPDTCheckPackageImages";
constexpr uint64_t kEraseWeight = 5;
// The whole write weighs this much per byte of the images to write.
constexpr double kTotalWeight = 7.7;

// Set before the first request that may change the flash.
bool gfFlashChanged = false;

// Weights of the progress: erasing counts 5 per byte of the partition,
// writing and verifying 1 per byte of the image. They last for the process,
// across calls of UPDTDoPatch.
uint64_t gProgressTotal;
uint64_t gProgressDone;
uint64_t gProgressErased;

void PublishProgress()
{
    uint64_t percent = 60;
    if (gProgressTotal != 0) {
        percent = gProgressDone * 40 / gProgressTotal + 60;
    }
    (void)UPDTSetProgress(UPDT_PHASE_FLASH, percent > 100 ? 100 : int(percent));
}

// "<package directory>/<file>", refused rather than cut.
bool BuildImagePath(const PATCH_INFO &row, char (&szPath)[PATH_MAX])
{
    const int cch = snprintf(szPath, sizeof(szPath), "%.*s/%s", int(strnlen(gszPatchDir, sizeof(gszPatchDir))),
                             gszPatchDir, row.file);
    if (cch < 0 || size_t(cch) >= sizeof(szPath)) {
        UPDT_LOG_SRC_FN(kDoPatch, "image path of [%s] too long", row.file);
        return false;
    }
    return true;
}

// The lines that vouch for a file: those of its name in the package, or,
// when the list has none, those of szLineName: for an image its partition
// name, under which the boot partition's install takes its line ("rd.gz"
// for "rd.bin").
int VerifyFileLines(const char *szFile, const char *szLineName, CHECKSUM_NAME_RESULT *pResult)
{
    const int err = VELAChecksumFileVerifyName(gszPatchDir, szFile, pResult);
    if (err != 0 || pResult->fListed || strcmp(szLineName, szFile) == 0) {
        return err;
    }
    return VELAChecksumFileVerifyNameAs(gszPatchDir, szLineName, szFile, pResult);
}

// "<package directory>/checksum.vela", refused rather than cut.
bool BuildListPath(const char *szFn, char (&szList)[PATH_MAX])
{
    const int cch = snprintf(szList, sizeof(szList), "%.*s/%s", int(strnlen(gszPatchDir, sizeof(gszPatchDir))),
                             gszPatchDir, SZ_CHECKSUM_FILE);
    if (cch < 0 || size_t(cch) >= sizeof(szList)) {
        UPDT_LOG_SRC_FN(szFn, "path of [%s] too long", SZ_CHECKSUM_FILE);
        return false;
    }
    return true;
}

// Logs why the list refused szFile and, when fTell, tells the user: true
// only before any boot image changed.
bool RefusedByList(const char *szFn, const char *szFile, const char *szList, int err,
                   const CHECKSUM_NAME_RESULT &result, bool fTell)
{
    if (result.fault == CHECKSUM_FAULT_CHECK) {
        UPDT_LOG_SRC_FN(szFn, "image [%s] could not be checked against [%s]: 0x%04X", szFile, szList, err);
    } else {
        UPDT_LOG_SRC_FN(szFn, "image [%s] does not match its line in [%s]: 0x%04X", szFile, szList, err);
    }
    if (fTell) {
        UPDTTellPackageFileRefused(szFile, result);
    } else {
        UPDT_LOG_SRC_FN(szFn, "%s", result.szReason);
    }
    return false;
}

// A list that cannot give what a boot partition's install takes from it,
// the lines of the image's partition name: the list is at fault.
bool RefusedAsBrokenList(const PATCH_INFO &row, const char *szList, const std::string &reason)
{
    CHECKSUM_NAME_RESULT result{};
    result.fault = CHECKSUM_FAULT_LIST;
    snprintf(result.szReason, sizeof(result.szReason), "%s", reason.c_str());
    UPDT_LOG_SRC_FN(kCheckImages, "image [%s] cannot be installed on a boot partition without lines of [%s] in [%s]",
                    row.file, row.part, szList);
    UPDTTellPackageFileRefused(row.file, result);
    return false;
}

// An image that the package's "checksum.vela" lists must match its line
// before anything changes; one without a line is taken as it stands, and
// so is every image of a package without a list. fTell: the user is told
// why the run ends, which is true only before any boot image changed.
bool MatchesChecksumList(const char *szFn, const char *szFile, const char *szLineName, bool fTell)
{
    char szList[PATH_MAX];
    if (!BuildListPath(szFn, szList)) {
        return false;
    }
    // A list that is no regular file is refused as a damaged list below,
    // never opened as one.
    if (UPDTCheckPackageFile(szList) == UPDT_PACKAGE_FILE::Absent) {
        return true;
    }
    CHECKSUM_NAME_RESULT result;
    const int err = VerifyFileLines(szFile, szLineName, &result);
    return err == 0 || RefusedByList(szFn, szFile, szList, err, result, fTell);
}

// An image bound for a boot partition (a USB boot device's, or the eMMC
// one) is checked against every line that will vouch for it: those of its
// name in the package, and those of its partition name, which the install
// copies onto the partition and its verification there reads. Unless it is
// a small update, which places no lines, the install needs the list and a
// line of the partition name: a package that cannot give them is refused
// now, not once the partition is mounted and its images saved.
bool MatchesBootLines(const PATCH_INFO &row, bool fSmallUpdate)
{
    char szList[PATH_MAX];
    if (!BuildListPath(kCheckImages, szList)) {
        return false;
    }
    if (UPDTCheckPackageFile(szList) == UPDT_PACKAGE_FILE::Absent) {
        return fSmallUpdate || RefusedAsBrokenList(row, szList, "there is none");
    }
    const char *const rgszNames[] = {row.file, row.part};
    const int cNames = strcmp(row.file, row.part) == 0 ? 1 : 2;
    CHECKSUM_NAME_RESULT result;
    if (const int err = VELAChecksumFileVerifyNamesAs(gszPatchDir, rgszNames, cNames, row.file, &result); err != 0) {
        return RefusedByList(kCheckImages, row.file, szList, err, result, true);
    }
    // Counted as the install gathers them: the lines the check above read,
    // never one behind the trailer where it stopped.
    if (!fSmallUpdate && UPDTCountChecksumLines(".", row.part) <= 0) {
        return RefusedAsBrokenList(row, szList, std::string("it holds no line of ") + row.part);
    }
    return true;
}

// An empty image would leave the appliance nothing to boot, whatever the
// mode and whatever the list says of it.
bool CheckBootImage(const PATCH_INFO &row, bool fSmallUpdate)
{
    if (!MatchesBootLines(row, fSmallUpdate)) {
        return false;
    }
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    const vela::UniqueFd image = UPDTOpenPackageFile(row.file, &state);
    struct stat st;
    if (!image.valid() || fstat(image.get(), &st) != 0) {
        UPDT_LOG_SRC_FN(kCheckImages, "open [%s] error: (%d) %s.", row.file, errno, strerror(errno));
        return false;
    }
    if (st.st_size == 0) {
        UPDT_LOG_SRC_FN(kCheckImages, "image [%s] is empty: a boot partition would hold nothing to boot",
                        row.file);
        return false;
    }
    return true;
}

// Every image must be there, hold data and fit its (possibly resized)
// partition before the first partition is moved or erased: a failure
// halfway would leave a moved partition erased with nothing to write.
bool CheckRowImage(const PATCH_INFO &row)
{
    char szImage[PATH_MAX];
    if (!BuildImagePath(row, szImage) || SzUPDTGetDeviceByName(row.part) == nullptr) {
        return false;
    }
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    vela::UniqueFd image = UPDTOpenPackageFile(szImage, &state);
    struct stat st;
    if (state == UPDT_PACKAGE_FILE::Absent) {
        errno = ENOENT;
    }
    if (!image.valid() || fstat(image.get(), &st) != 0) {
        UPDT_LOG_SRC_FN(kDoPatch, "open [%s] error: (%d) %s.", szImage, errno, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        UPDT_LOG_SRC_FN(kDoPatch, "image [%s] is empty or not a file", szImage);
        return false;
    }
    if (uint64_t(st.st_size) > row.size) {
        UPDT_LOG_SRC_FN(kDoPatch, "image [%s] of %lld bytes exceeds partition [%s] of %u bytes", szImage,
                        (long long)st.st_size, row.part, row.size);
        return false;
    }
    // Checked before the run's first change (UPDTCheckPackageImages); a
    // file changed since is refused without telling the user that nothing
    // was started: a boot partition may have been written since.
    return MatchesChecksumList(kDoPatch, row.file, row.part, false);
}

bool CheckImages()
{
    for (int i = 0; i < gcPatchInfo; ++i) {
        if (grgPatchInfo[i].fneedupdate == 1 && !CheckRowImage(grgPatchInfo[i])) {
            return false;
        }
    }
    return true;
}

bool ResizeIfShort()
{
    for (int i = 0; i < gcPatchInfo; ++i) {
        if (UPDTRowShortOfBlocks(grgPatchInfo[i])) {
            UPDT_LOG_FN(kDoPatch, "NEED RESIZE THE PARTITION");
            if (ErrUPDTAdjustPartitionSize(grgPatchInfo, gcPatchInfo) == -1) {
                UPDT_LOG_FN(kDoPatch, "fail to resize");
                return false;
            }
            return true;
        }
    }
    return true;
}

// Bytes of the images of the marked rows before row iEnd.
uint64_t MarkedBytesBefore(int iEnd)
{
    uint64_t cb = 0;
    for (int i = 0; i < iEnd; ++i) {
        if (grgPatchInfo[i].fneedupdate == 1) {
            cb += uint64_t(int64_t(grgPatchInfo[i].datalen));
        }
    }
    return cb;
}

void SetProgressTotal(uint64_t cbImages)
{
    gProgressTotal = uint64_t(double(gProgressTotal + cbImages) * kTotalWeight);
}

void EraseRange(const char *szDevice, uint32_t start, uint32_t length)
{
    if (VELAMTDErasePartitionRange(szDevice, start, length) != 0) {
        UPDT_LOG_NAMED(kDoPatch, "VELAMTDErasePartitionRange() %d - %d fail", int(start), int(start + length));
    }
    gProgressDone += kEraseWeight * length;
    PublishProgress();
}

enum class Step { Done, AttemptFailed, Abort };

// Erases the whole device as the driver now places it: 512 KiB steps, then
// the rest in erase blocks. A failed step is left to the verification.
Step EraseDevice(const char *szDevice, ssize_t attempt)
{
    mtd_info_user info = {};
    if (VELAMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
        UPDT_LOG_SRC_FN(kDoPatch, "Try to Update [%s] %zd counts failed ...", szDevice, attempt);
        return Step::Abort;
    }
    if (info.erasesize > kEraseStep) {
        UPDT_LOG_SRC_FN(kDoPatch, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        UPDT_LOG_SRC_FN(kDoPatch, "Try to Update [%s] %zd counts failed ...", szDevice, attempt);
        return Step::Abort;
    }
    const uint32_t cbRest = info.size % kEraseStep;
    if (info.erasesize == 0 || cbRest % info.erasesize != 0) {
        UPDT_LOG_NAMED(kDoPatch, "VELAMTDErasePartition() fail, Erase MTD rest of size fail !!");
        return Step::AttemptFailed;
    }
    for (uint64_t offset = 0; offset + kEraseStep <= info.size; offset += kEraseStep) {
        EraseRange(szDevice, uint32_t(offset), kEraseStep);
    }
    for (uint32_t offset = info.size - cbRest; offset < info.size; offset += info.erasesize) {
        EraseRange(szDevice, offset, info.erasesize);
    }
    gProgressErased += kEraseWeight * info.size;
    return Step::Done;
}

Step TryPartition(const PATCH_INFO &row, const char *szDevice, const char *szImage, ssize_t attempt)
{
    if (VELAMTDUnlock(szDevice) != 0) {
        UPDT_LOG_NAMED(kDoPatch, "unlock [%s] fail", szDevice);
        return Step::AttemptFailed;
    }
    UPDT_LOG_SRC_FN(kDoPatch, "Try to Erase MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kWriteAttempts);
    const Step erased = EraseDevice(szDevice, attempt);
    if (erased != Step::Done) {
        return erased;
    }
    UPDT_LOG_SRC_FN(kDoPatch, "Try to Write MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kWriteAttempts);
    if (UPDTCopyFile(szImage, szDevice, row.datalen, kWriteChunk) != 0) {
        return Step::AttemptFailed;
    }
    UPDT_LOG_SRC_FN(kDoPatch, "Try to Verify MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kWriteAttempts);
    if (UPDTVerifyFile(szImage, szDevice, row.datalen, kVerifyChunk) != 0) {
        return Step::AttemptFailed;
    }
    return Step::Done;
}

FIS_ENTRY_INFO EntryOf(const PATCH_INFO &row)
{
    FIS_ENTRY_INFO entry = {};
    strncpy(entry.name, row.part, sizeof(entry.name) - 1);
    entry.flash_base = row.start;
    entry.size = row.size;
    entry.data_length = uint32_t(row.datalen);
    return entry;
}

bool WritePartition(int iRow)
{
    const PATCH_INFO &row = grgPatchInfo[iRow];
    const char *szDevice = SzUPDTGetDeviceByName(row.part);
    char szImage[PATH_MAX];
    if (szDevice == nullptr) {
        UPDT_LOG_FN(kDoPatch, "fail to get device path");
        return false;
    }
    if (!BuildImagePath(row, szImage)) {
        return false;
    }
    gfFlashChanged = true;
    if (VELAMTDModifyPartitionSize(szDevice, int32_t(row.start), int32_t(row.size)) != 0) {
        UPDT_LOG_NAMED(kDoPatch, "VELAMTDModifyPartitionSize() fail");
        return false;
    }
    Step outcome = Step::AttemptFailed;
    for (ssize_t attempt = 0; attempt < kWriteAttempts && outcome == Step::AttemptFailed; ++attempt) {
        gProgressDone = gProgressErased + 2 * MarkedBytesBefore(iRow);
        PublishProgress();
        outcome = TryPartition(row, szDevice, szImage, attempt);
    }
    if (outcome == Step::Abort) {
        return false;
    }
    if (outcome == Step::AttemptFailed) {
        UPDT_LOG_SRC_FN(kDoPatch, "Try to Update [%s] %zd counts failed ...", szDevice, ssize_t(kWriteAttempts));
        return false;
    }
    const FIS_ENTRY_INFO entry = EntryOf(row);
    if (VELAMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        UPDT_LOG_NAMED(kDoPatch, "VELAMTDModifyFISEntry() fail");
        return false;
    }
    UPDT_LOG_NAMED(kDoPatch, "Finish updating [%s]", row.part);
    return true;
}

// The two files of a chunk loop; a descriptor 0 is as good as any other.
struct ChunkFiles {
    vela::UniqueFd image;
    vela::UniqueFd device;
};

bool OpenChunkFiles(const char *szFn, const char *szImage, const char *szDevice, int deviceFlags, ChunkFiles *pFiles)
{
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    pFiles->image = UPDTOpenPackageFile(szImage, &state);
    if (state == UPDT_PACKAGE_FILE::Absent) {
        errno = ENOENT;
    }
    if (!pFiles->image.valid()) {
        UPDT_LOG_SRC_FN(szFn, "open [%s] error: (%d) %s.", szImage, errno, strerror(errno));
        return false;
    }
    pFiles->device.reset(open(szDevice, deviceFlags | O_CLOEXEC));
    if (!pFiles->device.valid()) {
        UPDT_LOG_SRC_FN(szFn, "open [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
        return false;
    }
    return true;
}

vela::UniqueMalloc<uint8_t> AllocateChunk(const char *szFn, int32_t cbChunk)
{
    vela::UniqueMalloc<uint8_t> buffer(static_cast<uint8_t *>(malloc(size_t(cbChunk))));
    if (!buffer) {
        UPDT_LOG_SRC_FN(szFn, "malloc [%zd] fail: (%d) %s.", ssize_t(cbChunk), errno, strerror(errno));
    }
    return buffer;
}

// One read of the image, not repeated after a signal. -1 on failure.
ssize_t ReadImageChunk(const char *szFn, int fd, const char *szImage, uint8_t *pBuffer, int32_t cbChunk)
{
    errno = 0;
    const ssize_t cb = read(fd, pBuffer, size_t(cbChunk));
    if (cb < 0 || errno != 0) {
        UPDT_LOG_SRC_FN(szFn, "read file [%s] error: (%d) %s.", szImage, errno, strerror(errno));
        return -1;
    }
    return cb;
}

void CheckCopiedLength(const char *szFn, const char *szImage, int64_t cbCopied, int64_t cbLength)
{
    if (cbCopied != cbLength) {
        UPDT_LOG_SRC_FN(szFn, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szImage,
                        (long long)cbCopied, (long long)cbLength, errno, strerror(errno));
    }
}

// Reads exactly cb bytes unless the device ends or fails first.
ssize_t ReadDevice(int fd, uint8_t *pBuffer, size_t cb)
{
    size_t cbDone = 0;
    while (cbDone < cb) {
        const ssize_t got = read(fd, pBuffer + cbDone, cb - cbDone);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return cbDone == 0 ? got : ssize_t(cbDone);
        }
        cbDone += size_t(got);
    }
    return ssize_t(cbDone);
}

}  // namespace

int UPDTDoPatch(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    if (pDirectory == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(__func__, "parameter error ");
        return -1;
    }
    if (gcPatchInfo <= 0) {
        SetProgressTotal(0);
        return 0;
    }
    // The rows as the resize left them are checked whole before the first
    // partition is moved: a plan that covers a fixed partition or leaves the
    // flash is refused with the flash as it was.
    if (!ResizeIfShort() || !UPDTPlanFitsTheFlash(kDoPatch, grgPatchInfo, gcPatchInfo, pDirectory, cRecords) ||
        !CheckImages()) {
        return -1;
    }
    SetProgressTotal(MarkedBytesBefore(gcPatchInfo));
    for (int i = 0; i < gcPatchInfo; ++i) {
        if (grgPatchInfo[i].fneedupdate != 1) {
            UPDT_LOG_NAMED(__func__, "skip updating [%s]", grgPatchInfo[i].part);
            continue;
        }
        if (!WritePartition(i)) {
            return -1;
        }
    }
    return 0;
}

int UPDTCheckPackageImages(const UPDT_RUN_FLAGS &flags)
{
    // On eMMC models the boot partition takes some of the flash's files:
    // each is checked once, under the boot partition's rule, which also
    // holds the flash's.
    std::vector<std::string_view> checked;
    const auto check = [&checked, &flags](const PATCH_INFO &row, bool fBootPartition) {
        if (std::find(checked.begin(), checked.end(), row.file) != checked.end()) {
            return true;
        }
        checked.push_back(row.file);
        const UPDT_PACKAGE_FILE image = UPDTCheckPackageFile(row.file);
        if (image == UPDT_PACKAGE_FILE::Absent && fBootPartition && row.required) {
            // Found now, not once the partition is mounted and the package's
            // boot-loader script has run.
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return false;
        }
        if (image != UPDT_PACKAGE_FILE::Regular) {
            return image == UPDT_PACKAGE_FILE::Absent;
        }
        return fBootPartition ? CheckBootImage(row, flags.fSmallUpdate != 0)
                              : MatchesChecksumList(kCheckImages, row.file, row.part, true);
    };
    const auto checkAll = [&check](const PATCH_INFO *rgRows, int32_t cRows, bool fBootPartition) {
        return std::all_of(rgRows, rgRows + cRows,
                           [&check, fBootPartition](const PATCH_INFO &row) { return check(row, fBootPartition); });
    };
    return checkAll(grgEmmcPatchInfo, gcEmmcPatchInfo, true) &&
                   checkAll(grgPatchInfo, gcPatchInfo, flags.fUsbBoot != 0)
               ? 0
               : -1;
}

bool UPDTPackageFileMatchesList(const char *szFn, const char *szFile, const char *szLineName)
{
    return MatchesChecksumList(szFn, szFile, szLineName, true);
}

bool UPDTFlashChanged()
{
    return gfFlashChanged;
}

void UPDTResetFlashProgress()
{
    gProgressTotal = gProgressDone = gProgressErased = 0;
}

int UPDTCopyFile(const char *szImage, const char *szDevice, int64_t cbLength, int32_t cbChunk)
{
    if (szImage == nullptr || szDevice == nullptr || cbLength == 0 || cbChunk <= 0) {
        return -1;
    }
    ChunkFiles files;
    if (!OpenChunkFiles(__func__, szImage, szDevice, O_WRONLY, &files)) {
        return -1;
    }
    vela::UniqueMalloc<uint8_t> buffer = AllocateChunk(__func__, cbChunk);
    if (!buffer) {
        return -1;
    }
    int64_t cbCopied = 0;
    for (;;) {
        const ssize_t cb = ReadImageChunk(__func__, files.image.get(), szImage, buffer.get(), cbChunk);
        if (cb < 0) {
            return -1;
        }
        if (cb == 0) {
            CheckCopiedLength(__func__, szImage, cbCopied, cbLength);
            return 0;
        }
        if (write(files.device.get(), buffer.get(), size_t(cb)) != cb) {
            UPDT_LOG_SRC_FN(__func__, "write file [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
            return -1;
        }
        cbCopied += cb;
        gProgressDone += uint64_t(cb);
        PublishProgress();
    }
}

int UPDTVerifyFile(const char *szImage, const char *szDevice, int64_t cbLength, int32_t cbChunk)
{
    if (szImage == nullptr || szDevice == nullptr || cbLength == 0 || cbChunk <= 0) {
        return -1;
    }
    ChunkFiles files;
    if (!OpenChunkFiles(__func__, szImage, szDevice, O_RDONLY, &files)) {
        return -1;
    }
    vela::UniqueMalloc<uint8_t> imageChunk = AllocateChunk(__func__, cbChunk);
    if (!imageChunk) {
        return -1;
    }
    vela::UniqueMalloc<uint8_t> deviceChunk = AllocateChunk(__func__, cbChunk);
    if (!deviceChunk) {
        return -1;
    }
    int64_t cbCompared = 0;
    for (;;) {
        const ssize_t cb = ReadImageChunk(__func__, files.image.get(), szImage, imageChunk.get(), cbChunk);
        if (cb < 0) {
            return -1;
        }
        if (cb == 0) {
            CheckCopiedLength(__func__, szImage, cbCompared, cbLength);
            return 0;
        }
        if (ReadDevice(files.device.get(), deviceChunk.get(), size_t(cb)) != cb) {
            UPDT_LOG_SRC_FN(__func__, "read file [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
            return -1;
        }
        if (memcmp(imageChunk.get(), deviceChunk.get(), size_t(cb)) != 0) {
            UPDT_LOG_SRC_FN(__func__, "compare file [%s] vs [%s] error at offset 0x%lld", szImage, szDevice,
                            (long long)cbCompared);
            return -1;
        }
        cbCompared += cb;
        gProgressDone += uint64_t(cb);
        PublishProgress();
    }
}
