#include "updater/flash/flash_backup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "updater/common/exec_util.h"
#include "updater/common/file_read.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/flash/flash_plan.h"
#include "updater/flash/flash_writer.h"
#include "updater/run/run_state.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr const char kRemoveProgram[] = "/bin/rm";
constexpr const char kMakeDirProgram[] = "/bin/mkdir";
constexpr const char kCopyProgram[] = "/bin/dd";
constexpr const char kBackupBlockSize[] = "bs=16384";
constexpr const char kRestoreBlockSize[] = "bs=131072";
constexpr int kBackupProgressBase = 30;
constexpr int kBackupProgressStep = 5;
constexpr const char kMarkTemp[] = "complete.new";
constexpr const char kMarkKey[] = "package=";
constexpr size_t kCbRecord = sizeof(FIS_DIRECTORY_RECORD);
constexpr uint8_t kDirectoryEnd = 0xFF;

using Path = char[PATH_MAX];

std::string PatchDir()
{
    return std::string(gszPatchDir, strnlen(gszPatchDir, sizeof(gszPatchDir)));
}

bool SyncPath(const char *szPath, int flags)
{
    vela::UniqueFd fd(open(szPath, flags | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

// The identity of a backup of the package's flash images: a 64-bit FNV-1a
// over the backup directory itself (device and inode) and the name, size
// and bytes of each MTD image the package carries, in table order. The same
// package always gives the same identity for the directory a run made; a
// backup made for other images, or a directory that came with the package
// rather than from a run, is no backup of this run. False also when the
// backup is no directory of its own (a link, a file).
bool PackageIdentity(const char *szBackupDir, std::string *pIdentity)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](const void *p, size_t cb) {
        const auto *pb = static_cast<const uint8_t *>(p);
        for (size_t i = 0; i < cb; ++i) {
            hash = (hash ^ pb[i]) * 0x100000001b3ull;
        }
    };
    struct stat dir;
    if (lstat(szBackupDir, &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        return false;
    }
    const uint64_t rgDirectory[2] = {uint64_t(dir.st_dev), uint64_t(dir.st_ino)};
    mix(rgDirectory, sizeof(rgDirectory));
    std::vector<uint8_t> chunk(kWriteChunk);
    for (const PATCH_INFO &row : kMtdPatchInfo) {
        Path szImage;
        if (!UPDTFormatPathFn("UPDTBackupOldPartition", szImage, "%s/%s", PatchDir().c_str(), row.file)) {
            return false;
        }
        mix(row.file, strlen(row.file) + 1);
        struct stat st;
        vela::UniqueFd image = UPDTOpenRegular(szImage, &st);
        if (!image.valid()) {
            mix("-", 1);
            continue;
        }
        const uint64_t cbImage = uint64_t(st.st_size);
        mix(&cbImage, sizeof(cbImage));
        for (;;) {
            const ssize_t cb = UPDTReadFull(image.get(), chunk.data(), chunk.size());
            if (cb < 0) {
                return false;
            }
            if (cb == 0) {
                break;
            }
            mix(chunk.data(), size_t(cb));
        }
    }
    char szHex[17];
    snprintf(szHex, sizeof(szHex), "%016llx", (unsigned long long)hash);
    *pIdentity = std::string(kMarkKey) + szHex + "\n";
    return true;
}

// The mark's text, or "" when there is none that can be read.
std::string ReadMark(const char *szMark)
{
    struct stat st;
    vela::UniqueFd fd = UPDTOpenRegular(szMark, &st);
    char szText[64] = {};
    const ssize_t cb = fd.valid() ? UPDTReadFull(fd.get(), reinterpret_cast<uint8_t *>(szText), sizeof(szText) - 1) : -1;
    return cb > 0 ? std::string(szText, size_t(cb)) : std::string();
}

// Every copy as long as its device and on stable storage, then the mark:
// written under another name, synced, and renamed, so that a mark is
// either whole or absent.
bool CompleteBackup(const char *szBackupDir, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    static constexpr const char kFn[] = "UPDTBackupOldPartition";
    for (int32_t i = 0; i < cRecords; ++i) {
        const char *szDevice = SzUPDTGetDeviceByName(UPDTRecordName(pDirectory[i]).c_str());
        Path szBackupFile;
        mtd_info_user info = {};
        struct stat st;
        if (szDevice == nullptr || !UPDTBackupFileOf(kFn, pDirectory[i], szBackupFile) ||
            VELAMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0) {
            return false;
        }
        if (stat(szBackupFile, &st) != 0 || uint64_t(st.st_size) != info.size ||
            !SyncPath(szBackupFile, O_RDONLY)) {
            UPDT_LOG_FN(kFn, "copy [%s] of [%s] is not whole", szBackupFile, szDevice);
            return false;
        }
    }
    std::string identity;
    Path szTemp;
    Path szMark;
    if (!PackageIdentity(szBackupDir, &identity) || !UPDTFormatPathFn(kFn, szTemp, "%s/%s", szBackupDir, kMarkTemp) ||
        !UPDTFormatPathFn(kFn, szMark, "%s/%s", szBackupDir, kBackupMarkName)) {
        return false;
    }
    (void)unlink(szTemp);
    {
        vela::UniqueFd fd(open(szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() || write(fd.get(), identity.data(), identity.size()) != ssize_t(identity.size()) ||
            fsync(fd.get()) != 0) {
            UPDT_LOG_FN(kFn, "fail to write [%s]: (%d) %s", szTemp, errno, strerror(errno));
            return false;
        }
    }
    if (!SyncPath(szBackupDir, O_RDONLY | O_DIRECTORY) || rename(szTemp, szMark) != 0 ||
        !SyncPath(szBackupDir, O_RDONLY | O_DIRECTORY)) {
        UPDT_LOG_FN(kFn, "fail to mark [%s] complete: (%d) %s", szBackupDir, errno, strerror(errno));
        return false;
    }
    return true;
}

bool MakeBackupDir(const Path &szBackupDir)
{
    const std::string dir(szBackupDir);
    syslog(LOG_ERR, "szCmd=[%s]",
           (std::string(kRemoveProgram) + " -rf " + dir + "; " + kMakeDirProgram + " -p " + dir).c_str());
    return UPDTRunLogged(std::string(kRemoveProgram) + " -rf " + dir, kRemoveProgram, "-rf", "--", szBackupDir) &&
           UPDTRunLogged(std::string(kMakeDirProgram) + " -p " + dir, kMakeDirProgram, "-p", "--", szBackupDir);
}

// dd with "if=" and "of=" operands and a block size, logged as one line.
bool RunCopy(const char *szFn, const char *szSource, const char *szTarget, const char *szBlockSize)
{
    Path szIf;
    Path szOf;
    if (!UPDTFormatPathFn(szFn, szIf, "if=%s", szSource) || !UPDTFormatPathFn(szFn, szOf, "of=%s", szTarget)) {
        return false;
    }
    const std::string command = std::string(kCopyProgram) + " if=\"" + szSource + "\" of=\"" + szTarget + "\" " +
                                szBlockSize;
    UPDT_LOG_FN(szFn, "command=[%s]", command.c_str());
    return UPDTRunLogged(command, kCopyProgram, szIf, szOf, szBlockSize);
}

FIS_ENTRY_INFO EntryOf(const FIS_DIRECTORY_RECORD &record)
{
    FIS_ENTRY_INFO entry = {};
    memcpy(entry.name, record.name, strnlen(record.name, sizeof(entry.name) - 1));
    entry.flash_base = record.flash_base;
    entry.size = record.size;
    entry.data_length = record.data_length;
    return entry;
}

// Compares the device with its copy over the device's whole length, as
// the writer verifies what it wrote.
bool CompareWithCopy(const char *szFn, const char *szBackupFile, const char *szDevice)
{
    struct stat st;
    vela::UniqueFd copy = UPDTOpenRegular(szBackupFile, &st);
    if (!copy.valid()) {
        UPDT_LOG_SRC_FN(szFn, "open [%s] error: (%d) %s.", szBackupFile, errno, strerror(errno));
        return false;
    }
    mtd_info_user info = {};
    if (VELAMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0 || uint64_t(st.st_size) != info.size) {
        UPDT_LOG_SRC_FN(szFn, "[%s] of %lld bytes does not fill [%s] of %u bytes", szBackupFile,
                        (long long)st.st_size, szDevice, info.size);
        return false;
    }
    vela::UniqueFd device(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!device.valid()) {
        UPDT_LOG_SRC_FN(szFn, "open [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
        return false;
    }
    std::vector<uint8_t> copyChunk(kVerifyChunk);
    std::vector<uint8_t> deviceChunk(kVerifyChunk);
    for (int64_t offset = 0;; offset += kVerifyChunk) {
        const ssize_t cb = UPDTReadFull(copy.get(), copyChunk.data(), copyChunk.size());
        if (cb < 0) {
            UPDT_LOG_SRC_FN(szFn, "read file [%s] error: (%d) %s.", szBackupFile, errno, strerror(errno));
            return false;
        }
        if (cb == 0) {
            return true;
        }
        if (UPDTReadFull(device.get(), deviceChunk.data(), size_t(cb)) != cb) {
            UPDT_LOG_SRC_FN(szFn, "read file [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
            return false;
        }
        if (memcmp(copyChunk.data(), deviceChunk.data(), size_t(cb)) != 0) {
            UPDT_LOG_SRC_FN(szFn, "compare file [%s] vs [%s] error at offset 0x%lld", szBackupFile, szDevice,
                            (long long)offset);
            return false;
        }
    }
}

// One attempt of unlock, erase, copy and read-back.
bool TryRestore(const char *szFn, const char *szBackupFile, const char *szDevice)
{
    if (VELAMTDUnlock(szDevice) != 0) {
        UPDT_LOG_NAMED(szFn, "unlock [%s] fail", szDevice);
        return false;
    }
    UPDT_LOG_SRC_FN(szFn, "VELAMTDErasePartition(%s)...", szDevice);
    if (VELAMTDErasePartition(szDevice) != 0) {
        UPDT_LOG_NAMED(szFn, "VELAMTDErasePartition() fail");
        return false;
    }
    return RunCopy(szFn, szBackupFile, szDevice, kRestoreBlockSize) && CompareWithCopy(szFn, szBackupFile, szDevice);
}

// The directory on flash must now carry the record's place and length.
bool EntryReadsBack(const char *szFn, const FIS_DIRECTORY_RECORD &record)
{
    int32_t cbRecords = 0;
    const int32_t cCount = VELAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbRecords);
    std::vector<FIS_DIRECTORY_RECORD> directory(size_t(cCount > 0 ? cCount : 0));
    const int32_t cRecords = cCount > 0 ? VELAMTDGetPartitionInfo(gszDevMtdPartition, directory.data(), cbRecords,
                                                                  &cbRecords)
                                        : -1;
    const std::string name = UPDTRecordName(record);
    const int idx = cRecords > 0 ? GetIdxByName(name.c_str(), directory.data(), cRecords) : -1;
    if (idx < 0 || directory[size_t(idx)].flash_base != record.flash_base ||
        directory[size_t(idx)].size != record.size || directory[size_t(idx)].data_length != record.data_length) {
        UPDT_LOG_FN(szFn, "the directory entry of [%s] was not restored", name.c_str());
        return false;
    }
    return true;
}

// Puts one marked partition back: its old place, its contents (read back
// and compared with the copy, with the writer's attempts), its entry.
bool RestorePartition(int iRow, const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    static constexpr const char kFn[] = "UPDTRollBack";
    const PATCH_INFO &row = grgPatchInfo[iRow];
    const int idx = GetIdxByName(row.part, pDirectory, cRecords);
    if (idx < 0) {
        UPDT_LOG_FN(kFn, "get idx of partition %d [%s] fail", iRow, row.part);
        return false;
    }
    const FIS_DIRECTORY_RECORD &record = pDirectory[idx];
    const char *szDevice = SzUPDTGetDeviceByName(row.part);
    if (szDevice == nullptr) {
        UPDT_LOG_FN(kFn, "fail to get device path");
        return false;
    }
    Path szBackupFile;
    if (!UPDTBackupFileOf(kFn, record, szBackupFile)) {
        return false;
    }
    if (VELAMTDModifyPartitionSize(szDevice, int32_t(record.flash_base), int32_t(record.size)) != 0) {
        UPDT_LOG_NAMED(kFn, "VELAMTDModifyPartitionSize() fail");
        return false;
    }
    bool fRestored = false;
    for (int attempt = 0; attempt < kWriteAttempts && !fRestored; ++attempt) {
        fRestored = TryRestore(kFn, szBackupFile, szDevice);
    }
    if (!fRestored) {
        UPDT_LOG_SRC_FN(kFn, "Try to Restore [%s] %zd counts failed ...", szDevice, ssize_t(kWriteAttempts));
        return false;
    }
    const FIS_ENTRY_INFO entry = EntryOf(record);
    if (VELAMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        UPDT_LOG_NAMED(kFn, "VELAMTDModifyFISEntry() fail");
        return false;
    }
    return EntryReadsBack(kFn, record);
}

}  // namespace

bool UPDTBackupFileOf(const char *szFn, const FIS_DIRECTORY_RECORD &record, char (&szFile)[PATH_MAX])
{
    return UPDTFormatPathFn(szFn, szFile, "%s/%s/mtd_%s", PatchDir().c_str(), kBackupDirName,
                            UPDTRecordName(record).c_str());
}

int UPDTBackupOldPartition(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    if (pDirectory == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(__func__, "parameter error ");
        return -1;
    }
    Path szBackupDir;
    if (!UPDTFormatPathFn(__func__, szBackupDir, "%s/%s", PatchDir().c_str(), kBackupDirName) ||
        !MakeBackupDir(szBackupDir)) {
        return -1;
    }
    for (int32_t i = 0; i < cRecords; ++i) {
        const std::string name = UPDTRecordName(pDirectory[i]);
        const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
        if (szDevice == nullptr) {
            UPDT_LOG_FN(__func__, "fail to get device path");
            return -1;
        }
        Path szBackupFile;
        if (!UPDTBackupFileOf(__func__, pDirectory[i], szBackupFile) ||
            !RunCopy(__func__, szDevice, szBackupFile, kBackupBlockSize)) {
            return -1;
        }
        (void)UPDTSetProgress('P', kBackupProgressBase + kBackupProgressStep * i);
    }
    return CompleteBackup(szBackupDir, pDirectory, cRecords) ? 0 : -1;
}

UPDT_BACKUP_STATE UPDTCheckBackup()
{
    Path szBackupDir;
    Path szMark;
    if (!UPDTFormatPathFn(__func__, szBackupDir, "%s/%s", PatchDir().c_str(), kBackupDirName) ||
        !UPDTFormatPathFn(__func__, szMark, "%s/%s", szBackupDir, kBackupMarkName)) {
        return UPDT_BACKUP_STATE::Foreign;
    }
    // No directory of its own (nothing, a link, a file) holds no copies of
    // a run: it is made anew.
    struct stat st;
    if (lstat(szBackupDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return UPDT_BACKUP_STATE::Incomplete;
    }
    if (lstat(szMark, &st) != 0 && errno == ENOENT) {
        return UPDT_BACKUP_STATE::Incomplete;
    }
    std::string identity;
    if (!PackageIdentity(szBackupDir, &identity)) {
        return UPDT_BACKUP_STATE::Foreign;
    }
    return ReadMark(szMark) == identity ? UPDT_BACKUP_STATE::Complete : UPDT_BACKUP_STATE::Foreign;
}

int32_t UPDTReadSavedDirectory(vela::UniqueMalloc<FIS_DIRECTORY_RECORD> *pBlock)
{
    Path szFile;
    if (!UPDTFormatPathFn(__func__, szFile, "%s/%s/mtd_%s", PatchDir().c_str(), kBackupDirName,
                          kFisDirectoryName)) {
        return -1;
    }
    struct stat st;
    vela::UniqueFd fd = UPDTOpenRegular(szFile, &st);
    if (!fd.valid()) {
        UPDT_LOG_FN(__func__, "fail to open [%s]: (%d) %s", szFile, errno, strerror(errno));
        return -1;
    }
    std::vector<FIS_DIRECTORY_RECORD> records;
    for (;;) {
        FIS_DIRECTORY_RECORD record = {};
        if (UPDTReadFull(fd.get(), reinterpret_cast<uint8_t *>(&record), kCbRecord) != ssize_t(kCbRecord)) {
            UPDT_LOG_FN(__func__, "[%s] ends before the end of the directory", szFile);
            return -1;
        }
        if (uint8_t(record.name[0]) == kDirectoryEnd) {
            break;
        }
        records.push_back(record);
    }
    if (records.empty()) {
        UPDT_LOG_FN(__func__, "[%s] holds no record", szFile);
        return -1;
    }
    pBlock->reset(static_cast<FIS_DIRECTORY_RECORD *>(malloc(records.size() * kCbRecord)));
    if (!*pBlock) {
        return -1;
    }
    memcpy(pBlock->get(), records.data(), records.size() * kCbRecord);
    return int32_t(records.size());
}

int UPDTRollBack(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords)
{
    if (pDirectory == nullptr || cRecords <= 0) {
        UPDT_LOG_FN(__func__, "parameter error ");
        return -1;
    }
    // A partition that cannot be restored must not keep the others from
    // being restored: each is a boot image on its own.
    bool fAllRestored = true;
    for (int i = 0; i < gcPatchInfo && grgPatchInfo[i].part != nullptr; ++i) {
        if (grgPatchInfo[i].fneedupdate == 0) {
            UPDT_LOG_NAMED(__func__, "skip recoverying [%s]", grgPatchInfo[i].part);
            continue;
        }
        if (!RestorePartition(i, pDirectory, cRecords)) {
            fAllRestored = false;
        }
    }
    return fAllRestored ? 0 : -1;
}

void UPDTRemoveBackupDir()
{
    char szPath[PATH_MAX];
    char szMark[PATH_MAX];
    const int cch = snprintf(szPath, sizeof(szPath), "%s/%s", gszPatchDir, kBackupDirName);
    const int cchMark = snprintf(szMark, sizeof(szMark), "%s/%s", szPath, kBackupMarkName);
    if (cch < 0 || size_t(cch) >= sizeof(szPath) || cchMark < 0 || size_t(cchMark) >= sizeof(szMark)) {
        // The fixed -1 is part of the message: see log.h.
        UPDT_LOG("fail to remove %s/%s [%d]", gszPatchDir, kBackupDirName, -1);
        return;
    }
    // The mark goes first: a removal cut off halfway leaves copies that no
    // later run mistakes for complete ones.
    if (unlink(szMark) == 0) {
        vela::UniqueFd dir(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.valid()) {
            (void)fsync(dir.get());
        }
    } else if (errno != ENOENT) {
        // Copies gone under a mark that stays would look complete to the
        // next run, which could then neither resume nor start afresh.
        UPDT_LOG("fail to remove %s [%d]", szMark, -1);
        return;
    }
    const int result = VLIBCProcExecSimple("/bin/rm", "-rf", "--", szPath, nullptr);
    if (result != 0) {
        UPDT_LOG("fail to remove %s [%d]", szPath, result);
    }
}
