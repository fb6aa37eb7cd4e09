// Whole update runs of the real updater on the emulated appliance: an
// unpacked package in /upd@te, the MTD flash or a USB boot device, and what
// the user and the appliance see afterwards: exit status, progress records,
// update log, message, flash bytes and files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "appliance/block_devices.h"
#include "appliance/boot_holder.h"
#include "appliance/checksum_list.h"
#include "appliance/owner_fs.h"
#include "appliance/planting_loop.h"
#include "appliance/program_wrap.h"
#include "appliance/volumes.h"
#include "boot/vela_boot.h"
#include "support/files.h"
#include "updater/bootimg/boot_images.h"
#include "updater/flash/flash_fixture.h"

namespace vela::test {
namespace {

using appliance::FaultKind;
using appliance::RunOptions;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

constexpr uint32_t kBlock = 0x4000;
constexpr int kZImage = 1;  // device of the partition the packages rewrite
constexpr int kRamdisk = 2;
constexpr const char kBackupDir[] = "/upd@te/b@ckup";
constexpr const char kStartLine[] = "Start of the update...";
constexpr const char kAnalysedLine[] = "Upgrade from version 5.2.7000 to version 6.0.7300";
constexpr const char kSuccessLine[] = "Congratulations!! The update has been completed!!";
constexpr const char kRebootMessage[] = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";
// Stands for the flash writer's own "P" records: one or more, rising from
// 60 to at most 100.
constexpr const char kWriterRecords[] = "P:60..100";

std::string SystemVersion(int build)
{
    return "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"4\"\nbuildnumber=\"" + std::to_string(build) +
           "\"\nproductversion=\"5.2\"\n";
}

std::string PackageVersion(const std::string &unique)
{
    return "unique=\"" + unique +
           "\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"1\"\nproductversion=\"6.0\"\n"
           "buildnumber=\"7300\"\nextractsize=\"4096\"\npackageextractsize=\"1024\"\n"
           "indexdbextractsize=\"10\"\nvelahdpackimgextractsize=\"10\"\n";
}

const std::string kNewKernel = Image(5 * kBlock + 123, 7);

std::vector<std::string> LogTexts(const std::optional<std::string> &log)
{
    std::vector<std::string> texts;
    std::istringstream in(log.value_or(""));
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return texts;
}

// Each record the run wrote, without its trailing blanks.
std::vector<std::string> Records(const RunResult &result)
{
    std::vector<std::string> records;
    for (const appliance::ProgressWrite &w : result.progressWrites) {
        const size_t end = w.data.find_last_not_of(' ');
        records.push_back(end == std::string::npos ? w.data : w.data.substr(0, end));
    }
    return records;
}

int ProgressNumber(const std::string &record)
{
    int n = 0;
    return sscanf(record.c_str(), "P:%d", &n) == 1 ? n : -1000;
}

// The records with the writer's own run, which follows the run's "P:60",
// folded into kWriterRecords. The run's "P:100" before the post-action's
// or the final record stays. A run that does not rise from 60 to at most 100 shows unfolded.
std::vector<std::string> FoldWriterRecords(const std::vector<std::string> &records)
{
    std::vector<std::string> folded;
    size_t i = 0;
    while (i < records.size() && records[i] != "P:60") {
        folded.push_back(records[i++]);
    }
    if (i == records.size()) {
        return folded;
    }
    folded.push_back(records[i++]);
    size_t end = i;
    for (int last = 60; end < records.size() && ProgressNumber(records[end]) >= last &&
                        ProgressNumber(records[end]) <= 100;
         ++end) {
        last = ProgressNumber(records[end]);
    }
    const bool fFinished = end < records.size() && (records[end][0] == 'R' || records[end][0] == 'S' || records[end][0] == 'C');
    if (fFinished && end > i && records[end - 1] == "P:100") {
        --end;
    }
    if (end > i) {
        folded.push_back(kWriterRecords);
    }
    folded.insert(folded.end(), records.begin() + long(end), records.end());
    return folded;
}

using Files = std::vector<std::pair<std::string, std::string>>;
// Where a test mounts a boot partition to look at it.
constexpr const char kCheckMount[] = "/tmp/check";
// The boot partition's backup on the volume: its copies, and the mark that
// makes them pending, with what a write of it cut off would leave.
constexpr const char kBootBackup[] = "/volume1/velab@ckup";
constexpr const char kBootBackupMark[] = ".package";
constexpr const char kBootBackupMarkLeftover[] = ".package.new";
// Left by a test once another user's process stands in a mount point.
constexpr const char kStoodIn[] = "/run/stood-in";

// In the appliance: mounts the boot partition szDevice read-only on
// kCheckMount. A process that stood in the partition during the run keeps
// its detached mount, writable, until it is gone, and the kernel refuses a
// read-only mount beside it: the run's end kills that process, which may
// still be on its way out.
bool MountToLook(const char *szDevice)
{
    mkdir(kCheckMount, 0755);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (mount(szDevice, kCheckMount, "ext2", MS_RDONLY, nullptr) == 0) {
            return true;
        }
        if (errno != EBUSY) {
            return false;
        }
        usleep(10000);
    }
    return false;
}

// In the appliance: 0 when the boot partition szDevice holds exactly these
// two images, else 1 for another kernel plus 2 for another ramdisk; 100
// when it cannot be mounted.
int ImagesHeld(const char *szDevice, const std::string &kernel, const std::string &ramdisk)
{
    if (!MountToLook(szDevice)) {
        return 100;
    }
    auto read = [](const char *szName) { return ReadFile(std::string(kCheckMount) + "/" + szName); };
    const int rc = (read("zImage") == kernel ? 0 : 1) | (read("rd.gz") == ramdisk ? 0 : 2);
    umount(kCheckMount);
    return rc;
}

enum class FlashAfter {
    Untouched,  // no operation changed the flash
    Updated,    // zImage holds the new kernel, everything else as before
    Restored,   // changed and put back byte for byte
    ZImageErased,  // zImage erased and left so, everything else as before
    // the package's images in their partitions, moved where a re-layout put
    // them; "vendor" and "RedBoot Config" byte for byte as before; no two
    // directory entries overlapping
    Relaid,
};

struct RUN_CASE {
    const char *szName;
    std::vector<std::string> args = {};
    std::string packageUnique = "kvr_armada";
    bool fNoFlashUpdate = false;
    // The flash as the run finds it, when not SeededFlash as it stands.
    std::function<void(FlashLayout &)> layOutFlash = {};
    // The package's images; none: kNewKernel as zImage.
    Files images = {};
    int build = 7000;
    std::optional<int> errno405Arg1 = {};
    std::optional<int> errno405Arg0 = {};
    std::vector<FlashFault> faults = {};
    // The run follows one refused for a missing volume ("-v /volume2"),
    // which told the user what to do.
    bool fAfterARefusal = false;
    int exitStatus = 0;
    std::vector<std::string> records = {};
    std::vector<std::string> logTexts = {};
    std::string message = {};  // the message file after the run; "" when none
    FlashAfter flash = FlashAfter::Updated;
    bool fBackupLeft = false;  // "b@ckup" is still in the package directory
    // Every fsync of this name of the package directory fails; none: the
    // package lies on the appliance's root.
    std::string packageSyncFails = {};
    std::vector<std::string> syslog = {};  // lines that must be logged ("#": digits)
};

void PrintTo(const RUN_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

std::string Failed(int code)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

// The records up to the writer of a run with backup.
const std::vector<std::string> kToWriter = {"A:10", "P:0",  "P:10", "P:20", "P:30", "P:35",
                                            "P:40", "P:45", "P:50", "P:55", "P:60"};

template <typename T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Three failed writes of the device, one per attempt; the rollback's own
// writes that follow succeed.
std::vector<FlashFault> WriteFailsThreeTimes(int device)
{
    std::vector<FlashFault> faults;
    for (uint32_t call = 1; call <= 3; ++call) {
        faults.push_back({.device = device, .op = FlashOp::Write, .call = call, .kind = FaultKind::Errno});
    }
    return faults;
}

// Where a record of the flash directory keeps its flash base and its data
// length.
constexpr uint32_t kFlashBaseAt = 16;
constexpr uint32_t kDataLengthAt = 32;

// The read of record iRecord (6 records and the end) that the reading iRead
// of the directory makes in copy mode, after its count, returns byte `at` of
// the record with the bits `mask` flipped.
FlashFault DirectoryReadFlips(uint32_t iRead, uint32_t iRecord, uint32_t at, uint8_t mask)
{
    constexpr uint32_t kReadsPerReading = 2 * 7;
    return {.device = 5, .op = FlashOp::Read, .call = iRead * kReadsPerReading + 7 + iRecord + 1,
            .kind = FaultKind::CorruptRead, .offset = at, .mask = mask};
}

// The directory lists the kernel's partition before the ramdisk's, which
// lies in front of it in flash.
void KernelBehindTheRamdisk(FlashLayout &layout)
{
    std::swap(layout.directory[1].flashBase, layout.directory[2].flashBase);
    std::swap(layout.contents[1].offset, layout.contents[2].offset);
}

// "RedBoot Config" of a quarter of an erase block, holding 0x400 bytes.
void SmallRedBootConfig(FlashLayout &layout)
{
    layout.directory[4].size = 0x1000;
    layout.directory[4].dataLength = 0x400;
    layout.contents[4].bytes.resize(0x400);
}

// A kernel three blocks larger than its partition: the boot loader gives
// one block and the ramdisk two.
const Files kKernelThreeBlocksLarger = {{"RedBoot.msys", Image(kBlock + 50, 11)},
                                        {"zImage", Image(10 * kBlock + 5, 7)},
                                        {"rd.bin", Image(4 * kBlock, 8)}};

std::string NoVolumeSentence(const std::string &volume)
{
    return "The update was not started: the volume " + volume +
           " does not exist. Choose an existing volume and try again.";
}

std::string NotADirectorySentence(const std::string &volume)
{
    return "The update was not started: the volume " + volume +
           " is not a directory. Choose an existing volume and try again.";
}

// The update log of a run refused for the missing "/volume2".
const std::vector<std::string> kRefusedForVolume2 = {kStartLine, kAnalysedLine, NoVolumeSentence("/volume2"),
                                                     Failed(26)};
// What stands of the message once a later run has begun.
constexpr const char kNoMessage[] = "extramsg=\"\"\n";

// "" when every entry of the directory lies inside the flash and apart from
// every other, else the first that does not.
std::string EntriesInTheWay(const FlashSnapshot &flash)
{
    const std::vector<appliance::FisRecord> &records = flash.directory;
    for (size_t i = 0; i < records.size(); ++i) {
        const uint64_t end = uint64_t(records[i].flashBase) + records[i].size;
        if (end > flash.array.size()) {
            return records[i].name + " ends beyond the flash";
        }
        for (size_t j = 0; j < i; ++j) {
            if (records[i].size != 0 && records[j].size != 0 &&
                records[i].flashBase < records[j].flashBase + uint64_t(records[j].size) && records[j].flashBase < end) {
                return records[j].name + " and " + records[i].name + " overlap";
            }
        }
    }
    return "";
}

std::vector<RUN_CASE> Cases()
{
    std::vector<RUN_CASE> cases;
    auto add = [&](RUN_CASE c) { cases.push_back(std::move(c)); };
    const std::vector<std::string> kSuccessTexts = {kStartLine, kAnalysedLine, kSuccessLine};

    add({.szName = "MtdUpdate",
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"}),
         .logTexts = kSuccessTexts,
         .syslog = {"updater:# This is junior, gszDevMtdPartition=[/dev/mtd5]", "updater:# number of partitions = [6]",
                    "updater:# [zImage]  0x00010000  0x00020000  0x0001FF9C",
                    "updater:# ==== Finish flash update ===="}});
    add({.szName = "FinalLetterS",
         .args = {"-s"},
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:70", "C:100", "S:0", "S:0"}),
         .logTexts = kSuccessTexts});
    // No analysis (the package is for another model), no backup.
    add({.szName = "GroupUpdate",
         .args = {"-g"},
         .packageUnique = "kvr_x86",
         .records = {"A:10", "P:0", "P:10", "P:20", "P:60", kWriterRecords, "P:100", "C:0", "C:100", "R:0", "R:0"},
         .logTexts = {kStartLine, kSuccessLine}});
    add({.szName = "SmallUpdate",
         .args = {"-r", "/volume1"},
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:100", "R:0", "R:0"}),
         .logTexts = {kStartLine, kSuccessLine}});
    add({.szName = "SmallUpdateForAnotherModel",
         .args = {"-r", "/volume1"},
         .packageUnique = "kvr_x86",
         .exitStatus = 12,
         .records = {"A:-12"},
         .logTexts = {kStartLine, Failed(12)},
         .flash = FlashAfter::Untouched,
         .syslog = {"updater:# Org Unique = [kvr_armada], New Unique=[kvr_x86]",
                    "updater:# fail to analyze smallupdate Unique"}});
    add({.szName = "NoFlashUpdate",
         .fNoFlashUpdate = true,
         .records = {"C:0", "C:70", "C:100", "R:0", "R:0"},
         .logTexts = kSuccessTexts,
         .flash = FlashAfter::Untouched,
         .syslog = {"updater:# ==== Skip flash update ===="}});
    // The buffer is given back even though it was never asked for.
    add({.szName = "NoFlashUpdateBufferNotTakenBack",
         .fNoFlashUpdate = true,
         .errno405Arg0 = EIO,
         .exitStatus = 23,
         .records = {"C:0", "C:70", "C:100", "R:0", "R:-23"},
         .logTexts = {kStartLine, kAnalysedLine, kSuccessLine, Failed(23)},
         .message = kRebootMessage,
         .flash = FlashAfter::Untouched});
    add({.szName = "PackageNotNewer",
         .build = 7300,
         .exitStatus = 10,
         .records = {"A:-10"},
         .logTexts = {kStartLine, Failed(10)},
         .flash = FlashAfter::Untouched,
         .syslog = {"updater:# fail to analyze, error = 10, Success"}});
    add({.szName = "DriverBufferRefused",
         .errno405Arg1 = EBUSY,
         .exitStatus = 23,
         .records = {"A:10", "A:-23"},
         .logTexts = {kStartLine, kAnalysedLine, Failed(23)},
         .message = kRebootMessage,
         .flash = FlashAfter::Untouched,
         .syslog = {"updater:# fail to malloc mtd driver buffer, error = 16, Device or resource busy"}});
    add({.szName = "DriverBufferAnswered",
         .errno405Arg1 = 0,
         .errno405Arg0 = 0,
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"}),
         .logTexts = kSuccessTexts});
    add({.szName = "DriverBufferNotTakenBack",
         .errno405Arg0 = EIO,
         .exitStatus = 23,
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:70", "C:100", "R:0", "R:-23"}),
         .logTexts = {kStartLine, kAnalysedLine, kSuccessLine, Failed(23)},
         .message = kRebootMessage});
    add({.szName = "MtdWriteFailsAndIsRolledBack",
         .faults = WriteFailsThreeTimes(kZImage),
         .exitStatus = 20,
         .records = Concat(kToWriter, {kWriterRecords, "P:-20"}),
         .logTexts = {kStartLine, kAnalysedLine, Failed(20)},
         .flash = FlashAfter::Restored,
         .syslog = {"updater:# fail to patch new binaries!!"}});
    // Nothing saved, nothing restored.
    add({.szName = "GroupUpdateMtdWriteFails",
         .args = {"-g"},
         .faults = WriteFailsThreeTimes(kZImage),
         .exitStatus = 20,
         .records = {"A:10", "P:0", "P:10", "P:20", "P:60", kWriterRecords, "P:-20"},
         .logTexts = {kStartLine, Failed(20)},
         .flash = FlashAfter::ZImageErased});
    // The rollback cannot restore zImage either: the copies stay.
    add({.szName = "RollbackFailsKeepsTheBackup",
         .faults = {{.device = kZImage, .op = FlashOp::Write, .call = 0, .kind = FaultKind::Errno}},
         .exitStatus = 20,
         .records = Concat(kToWriter, {kWriterRecords, "P:-20"}),
         .logTexts = {kStartLine, kAnalysedLine, Failed(20)},
         .flash = FlashAfter::ZImageErased,
         .fBackupLeft = true,
         .syslog = {"updater:# UPDTRollBack() fail"}});
    add({.szName = "BackupFails",
         .faults = {{.device = 2, .op = FlashOp::Read, .call = 1, .kind = FaultKind::Errno}},
         .exitStatus = 15,
         .records = {"A:10", "P:0", "P:10", "P:20", "P:30", "P:35", "P:-15"},
         .logTexts = {kStartLine, kAnalysedLine, Failed(15)},
         .flash = FlashAfter::Untouched,
         .fBackupLeft = true,
         .syslog = {"updater:# fail to backup old patch info "}});
    // One read of the kernel's partition, as the backup copies it, returns
    // a flipped bit: the copy is read back against the partition and taken
    // again, so the rollback puts back what the flash held.
    add({.szName = "BackupReadFlipsABitThenWriteFails",
         .faults = Concat(WriteFailsThreeTimes(kZImage),
                          {{.device = kZImage, .op = FlashOp::Read, .call = 1, .kind = FaultKind::CorruptRead,
                            .offset = 100, .mask = 0x10}}),
         .exitStatus = 20,
         .records = Concat(kToWriter, {kWriterRecords, "P:-20"}),
         .logTexts = {kStartLine, kAnalysedLine, Failed(20)},
         .flash = FlashAfter::Restored,
         .syslog = {"updater:#(UPDTBackupOldPartition) compare file [/upd@te/b@ckup/mtd_zImage] vs [/dev/mtd1] "
                    "error at offset 0x0",
                    "updater:# fail to patch new binaries!!"}});
    // Every read of the kernel's partition flips a bit, the copy's and the
    // read-back's at other places: no copy is ever trusted, and the run
    // ends before its first change, leaving no mark.
    add({.szName = "BackupNeverReadsBackAlike",
         .faults = {{.device = kZImage, .op = FlashOp::Read, .call = 0, .kind = FaultKind::CorruptRead, .offset = 0}},
         .exitStatus = 15,
         .records = {"A:10", "P:0", "P:10", "P:20", "P:30", "P:-15"},
         .logTexts = {kStartLine, kAnalysedLine, Failed(15)},
         .flash = FlashAfter::Untouched,
         .fBackupLeft = true,
         .syslog = {"updater:#(UPDTBackupOldPartition) Try to Backup [/dev/mtd1] 3 counts failed ...",
                    "updater:# fail to backup old patch info "}});
    // The package's medium cannot write "b@ckup" itself back: its copies
    // would not survive a power cut, so none is marked complete and nothing
    // is written.
    add({.szName = "BackupDirectoryCannotBeSynced",
         .exitStatus = 15,
         .records = {"A:10", "P:0", "P:10", "P:20", "P:-15"},
         .logTexts = {kStartLine, kAnalysedLine, Failed(15)},
         .flash = FlashAfter::Untouched,
         .packageSyncFails = kBackupDirName,
         .syslog = {"updater:# fail to sync /upd@te/b@ckup/mtd_RedBoot: (5) Input/output error",
                    "updater:# fail to backup old patch info "}});
    // One read of the flash directory flips a bit of the kernel's record:
    // the directory is read again, so a rollback never writes the misread
    // data length (a kernel cut short at boot) into the flash...
    add({.szName = "DirectoryReadFlipsADataLengthThenWriteFails",
         .faults = Concat(WriteFailsThreeTimes(kZImage), {DirectoryReadFlips(0, kZImage, kDataLengthAt, 0x04)}),
         .exitStatus = 20,
         .records = Concat(kToWriter, {kWriterRecords, "P:-20"}),
         .logTexts = {kStartLine, kAnalysedLine, Failed(20)},
         .flash = FlashAfter::Restored,
         .syslog = {"updater:# the flash directory read differently from one reading to the next",
                    "updater:# fail to patch new binaries!!"}});
    // ... nor plans from a misread place.
    add({.szName = "DirectoryReadFlipsAFlashBase",
         .faults = {DirectoryReadFlips(0, kZImage, kFlashBaseAt, 0x01)},
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"}),
         .logTexts = kSuccessTexts,
         .syslog = {"updater:# [zImage]  0x00010000  0x00020000  0x0001FF9C"}});
    // A directory that reads differently each time is never taken.
    add({.szName = "DirectoryNeverReadsTheSame",
         .faults = {DirectoryReadFlips(0, kZImage, kDataLengthAt, 0x01),
                    DirectoryReadFlips(1, kZImage, kDataLengthAt, 0x02),
                    DirectoryReadFlips(2, kZImage, kDataLengthAt, 0x04),
                    DirectoryReadFlips(3, kZImage, kDataLengthAt, 0x08)},
         .exitStatus = 18,
         .records = {"A:10", "P:0", "P:-18"},
         .logTexts = {kStartLine, kAnalysedLine, Failed(18)},
         .flash = FlashAfter::Untouched,
         .syslog = {"updater:# fail to get partition info"}});
    // A data length beyond its partition cannot be right, however often it
    // reads so: nothing is planned or written from such a directory.
    add({.szName = "DirectoryDataLengthBeyondItsPartition",
         .layOutFlash = [](FlashLayout &layout) { layout.directory[kRamdisk].dataLength = 8 * kBlock + 1; },
         .exitStatus = 18,
         .records = {"A:10", "P:0", "P:-18"},
         .logTexts = {kStartLine, kAnalysedLine, Failed(18)},
         .flash = FlashAfter::Untouched,
         .syslog = {"ReadFlashDirectory(#): [rd.gz] holds 0x00020001 bytes of data in 0x00020000 bytes",
                    "updater:# fail to get partition info"}});
    add({.szName = "FailureOnOtherBuildsLeavesServicesAlone",
         .packageUnique = "kvr_x86",
         .exitStatus = 12,
         .records = {"A:-12"},
         .logTexts = {kStartLine, kAnalysedLine, Failed(12)},
         .flash = FlashAfter::Untouched,
         .syslog = {"updater:# No need to reset reason for v.7000 "}});
    // The re-layout moves what lies behind the kernel in flash, whatever
    // the order of the directory's entries.
    add({.szName = "KernelBehindTheRamdiskGrows",
         .layOutFlash = KernelBehindTheRamdisk,
         .images = kKernelThreeBlocksLarger,
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"}),
         .logTexts = kSuccessTexts,
         .flash = FlashAfter::Relaid});
    // A write that fails after that re-layout puts every moved partition
    // back where the directory had it.
    add({.szName = "KernelBehindTheRamdiskGrowsRamdiskWriteFails",
         .layOutFlash = KernelBehindTheRamdisk,
         .images = kKernelThreeBlocksLarger,
         .faults = WriteFailsThreeTimes(kRamdisk),
         .exitStatus = 20,
         .records = Concat(kToWriter, {kWriterRecords, "P:-20"}),
         .logTexts = {kStartLine, kAnalysedLine, Failed(20)},
         .flash = FlashAfter::Restored});
    // No image rewrites it, so no package is held back by it.
    add({.szName = "RedBootConfigSmallerThanABlock",
         .layOutFlash = SmallRedBootConfig,
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"}),
         .logTexts = kSuccessTexts});
    // The volume that is to receive the system archive is looked at before
    // anything changes: a mistyped -v no longer costs a written and rolled
    // back flash.
    const std::tuple<const char *, const char *, std::string> kBadVolumes[] = {
        {"VolumeMissing", "/volume2", NoVolumeSentence("/volume2")},
        {"VolumeIsAFile", "/etc.defaults/VERSION", NotADirectorySentence("/etc.defaults/VERSION")}};
    for (const auto &[szName, szVolume, sentence] : kBadVolumes) {
        add({.szName = szName,
             .args = {"-v", szVolume},
             .exitStatus = 26,
             .records = {"A:-26"},
             .logTexts = {kStartLine, kAnalysedLine, sentence, Failed(26)},
             .message = "extramsg=\"" + sentence + "\"\n",
             .flash = FlashAfter::Untouched});
    }
    // The refusal's message is not the next run's, whether it fails or
    // ends well.
    add({.szName = "MtdWriteFailsAfterARefusal",
         .faults = WriteFailsThreeTimes(kZImage),
         .fAfterARefusal = true,
         .exitStatus = 20,
         .records = Concat(kToWriter, {kWriterRecords, "P:-20"}),
         .logTexts = Concat(kRefusedForVolume2, {kStartLine, kAnalysedLine, Failed(20)}),
         .message = kNoMessage,
         .flash = FlashAfter::Restored});
    add({.szName = "SucceedsAfterARefusal",
         .fAfterARefusal = true,
         .records = Concat(kToWriter, {kWriterRecords, "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"}),
         .logTexts = Concat(kRefusedForVolume2, kSuccessTexts),
         .message = kNoMessage});
    return cases;
}

class UpdateRunTest : public ModelApplianceTest {
protected:
    void LayOut(int build, const std::string &unique, bool fUsbBoot)
    {
        sandbox_.SetKernelFlag("vela_dyn_module", fUsbBoot ? "1\n" : "0\n");
        sandbox_.SetEtcDefault("VERSION", SystemVersion(build));
        sandbox_.AddFile(std::string(kPackageDir) + "/VERSION", PackageVersion(unique));
        ASSERT_TRUE(storage_.Attach(sandbox_)) << storage_.error();
    }

    std::vector<uint8_t> OldBytes(const FlashSnapshot &before, int device)
    {
        const auto &window = before.windows[size_t(device)];
        return std::vector<uint8_t>(before.array.begin() + window.offset,
                                    before.array.begin() + window.offset + window.size);
    }

    // "" when the boot partition szDevice holds exactly these files, else
    // what differs.
    std::string PartitionDifference(const std::string &device, const Files &expected)
    {
        const RunResult r = RunInAppliance([device, expected] {
            if (!MountToLook(device.c_str())) {
                printf("not mountable");
                return 1;
            }
            std::set<std::string> names;
            for (const auto &entry : std::filesystem::directory_iterator(kCheckMount)) {
                if (entry.path().filename() != "lost+found") {
                    names.insert(entry.path().filename());
                }
            }
            for (const auto &[name, content] : expected) {
                if (!names.erase(name)) {
                    printf("%s missing; ", name.c_str());
                } else if (ReadFile(std::string(kCheckMount) + "/" + name) != content) {
                    printf("%s differs; ", name.c_str());
                }
            }
            for (const std::string &name : names) {
                printf("%s added; ", name.c_str());
            }
            umount(kCheckMount);
            return 0;
        });
        return r.exitStatus == 0 ? r.out : "cannot look: " + r.out + r.err;
    }

    // A digest of every byte of a boot partition, read in the appliance:
    // a partition that was mounted read-write, even with nothing written to
    // it, shows.
    std::string PartitionDigest(const std::string &device)
    {
        const RunResult r = RunInAppliance([device] {
            std::ifstream in(device, std::ios::binary);
            if (!in) {
                return 1;
            }
            uint64_t digest = 0xcbf29ce484222325u;
            for (char byte; in.get(byte);) {
                digest = (digest ^ uint8_t(byte)) * 0x100000001b3u;
            }
            printf("%016llx", static_cast<unsigned long long>(digest));
            return 0;
        });
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r.out;
    }

    // Every entry of the data volume with its size and the time it last
    // changed, read in the appliance: whatever a run wrote there shows.
    std::string VolumeListing()
    {
        const RunResult r = RunInAppliance([] {
            std::error_code error;
            for (const auto &entry : std::filesystem::recursive_directory_iterator("/volume1", error)) {
                struct stat st;
                if (lstat(entry.path().c_str(), &st) == 0) {
                    printf("%s %lld %lld.%09ld\n", entry.path().c_str(), static_cast<long long>(st.st_size),
                           static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
                }
            }
            return error ? 1 : 0;
        });
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r.out;
    }

    // "" when "velab@ckup" holds these copies byte for byte and nothing
    // that marks it pending, else what differs.
    std::string SavedCopiesDifference(const Files &expected)
    {
        std::string difference;
        for (const auto &[name, content] : expected) {
            const std::optional<std::string> copy = sandbox_.ReadFile(std::string(kBootBackup) + "/" + name);
            difference += !copy ? name + " missing; " : *copy != content ? name + " differs; " : "";
        }
        for (const char *szMark : {kBootBackupMark, kBootBackupMarkLeftover}) {
            if (sandbox_.ReadFile(std::string(kBootBackup) + "/" + szMark).has_value()) {
                difference += std::string(szMark) + " left; ";
            }
        }
        return difference;
    }

    // The lines of the appliance's mount table that name the device.
    std::string MountsOf(const std::string &device)
    {
        const RunResult r = RunInAppliance([device] {
            std::ifstream mounts("/proc/mounts");
            for (std::string line; std::getline(mounts, line);) {
                if (line.starts_with(device + " ")) {
                    printf("%s\n", line.c_str());
                }
            }
            return 0;
        });
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r.out;
    }

    // Writes package files over those of the package directory, as an
    // unpacked package would, once the appliance has started.
    void ReplacePackageFiles(const Files &files)
    {
        const RunResult r = RunInAppliance([files] {
            for (const auto &[name, content] : files) {
                std::ofstream out(std::string(kPackageDir) + "/" + name, std::ios::binary | std::ios::trunc);
                if (!(out << content).flush()) {
                    return 1;
                }
            }
            return 0;
        });
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }
};

// Whether a run found a backup of an earlier run still pending.
bool TookSomethingOver(const RunResult &r)
{
    for (const std::string &message : r.SyslogMessages()) {
        for (const char *szSign : {"interrupted", "keeping it", "has finished"}) {
            if (message.find(szSign) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

class UpdateRunCaseTest : public UpdateRunTest, public ::testing::WithParamInterface<RUN_CASE> {};

TEST_P(UpdateRunCaseTest, RecordsLogMessageAndFlash)
{
    const RUN_CASE &c = GetParam();
    FlashLayout layout = SeededFlash(kBlock);
    if (c.layOutFlash) {
        c.layOutFlash(layout);
    }
    UseFlash(layout);
    for (const auto &[name, content] : c.images.empty() ? Files{{"zImage", kNewKernel}} : c.images) {
        AddImage(name, content);
    }
    if (c.fNoFlashUpdate) {
        AddImage("noflashupdate", "");
    }
    if (!c.packageSyncFails.empty()) {
        sandbox_.AddSetupHook([name = c.packageSyncFails](appliance::SetupContext &context) {
            appliance::ServeUnderOwner(context, kPackageDir, 0, 0, name);
        });
    }
    LayOut(c.build, c.packageUnique, false);
    const FlashSnapshot before = flash_->Dump();
    for (const FlashFault &fault : c.faults) {
        flash_->AddFault(fault);
    }
    RunOptions options;
    options.errno405Arg1 = c.errno405Arg1;
    options.errno405Arg0 = c.errno405Arg0;
    if (c.fAfterARefusal) {
        const RunResult refused = RunUpdater({"-v", "/volume2"}, options);
        ASSERT_EQ(refused.exitStatus, 26) << refused.err;
        ASSERT_EQ(refused.message, "extramsg=\"" + NoVolumeSentence("/volume2") + "\"\n");
    }

    const RunResult r = RunUpdater(c.args, options);

    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_THAT(FoldWriterRecords(Records(r)), ElementsAreArray(c.records));
    EXPECT_THAT(LogTexts(r.updateLog), ElementsAreArray(c.logTexts));
    EXPECT_EQ(r.message.value_or(""), c.message);
    for (const std::string &line : c.syslog) {
        EXPECT_TRUE(LoggedLike(r, line)) << line;
    }
    EXPECT_EQ(sandbox_.ReadFile(std::string(kBackupDir) + "/mtd_zImage").has_value(), c.fBackupLeft);

    const FlashSnapshot after = flash_->Dump();
    const std::vector<FlashLogEntry> log = flash_->Log();
    switch (c.flash) {
    case FlashAfter::Untouched:
        EXPECT_EQ(ChangingOps(log), 0u);
        EXPECT_EQ(DescribeDifference(before, after), "");
        // Nothing to put back: no mark may claim an interrupted update.
        EXPECT_FALSE(sandbox_.ReadFile(std::string(kBackupDir) + "/" + kBackupMarkName).has_value());
        break;
    case FlashAfter::Restored:
        EXPECT_GT(ChangingOps(log), 0u);
        EXPECT_EQ(DescribeDifference(before, after), "");
        break;
    case FlashAfter::Updated:
    case FlashAfter::ZImageErased: {
        std::vector<uint8_t> expected;
        if (c.flash == FlashAfter::Updated) {
            expected.assign(kNewKernel.begin(), kNewKernel.end());
            EXPECT_EQ(after.directory[kZImage].dataLength, kNewKernel.size());
        }
        expected.resize(before.windows[kZImage].size, appliance::kErasedByte);
        EXPECT_EQ(flash_->DeviceBytes(kZImage), expected);
        for (int device : {0, 2, 3, 4}) {
            EXPECT_EQ(flash_->DeviceBytes(device), OldBytes(before, device)) << device;
        }
        EXPECT_EQ(after.windows, before.windows);
        break;
    }
    case FlashAfter::Relaid:
        for (const auto &[name, content] : c.images) {
            const auto row = std::find_if(std::begin(kMtdPatchInfo), std::end(kMtdPatchInfo),
                                          [&name](const PATCH_INFO &r) { return name == r.file; });
            ASSERT_NE(row, std::end(kMtdPatchInfo)) << name;
            const int device = int(row - std::begin(kMtdPatchInfo));
            std::vector<uint8_t> expected(content.begin(), content.end());
            expected.resize(after.windows[size_t(device)].size, appliance::kErasedByte);
            EXPECT_EQ(flash_->DeviceBytes(device), expected) << name;
        }
        for (int device : {3, 4}) {
            EXPECT_EQ(flash_->DeviceBytes(device), OldBytes(before, device)) << device;
            EXPECT_EQ(after.windows[size_t(device)], before.windows[size_t(device)]) << device;
            EXPECT_EQ(after.directory[size_t(device)], before.directory[size_t(device)]) << device;
        }
        EXPECT_EQ(EntriesInTheWay(after), "");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(UpdateRun, UpdateRunCaseTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.szName); });

// Where the package directory comes from: the program's own path, or
// "upd@te" below the volume for a bare program name.
// A second name of root's password file planted at the progress record's
// name in "/tmp" before a whole update: every record of the run lands in a
// file of root's at that name, none in the password file.
TEST_F(UpdateRunTest, AProgressRecordLinkedToAnotherFileLandsInAFileOfItsOwn)
{
    constexpr const char kPasswd[] = "root:x:0:0:root:/root:/bin/bash\n";
    UseFlash(SeededFlash(kBlock));
    AddImage("zImage", kNewKernel);
    LayOut(7000, "kvr_armada", false);
    // Beside the record, in the same file system, so that it can be linked;
    // the link takes the place of the appliance's bound progress file.
    sandbox_.AddFile("/tmp/passwd", kPasswd);
    sandbox_.AddSetupHook([](appliance::SetupContext &context) {
        const std::string path = context.HostPath("/tmp/update.progress");
        if (umount2(path.c_str(), MNT_DETACH) != 0 || unlink(path.c_str()) != 0 ||
            link(context.HostPath("/tmp/passwd").c_str(), path.c_str()) != 0) {
            throw std::runtime_error("cannot plant the progress link");
        }
    });

    const RunResult r = RunUpdater({});

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(sandbox_.ReadFile("/tmp/passwd").value_or(""), kPasswd);
    EXPECT_EQ(sandbox_.ReadFile("/tmp/update.progress").value_or("").substr(0, 4), "R:0:");
    struct stat st;
    ASSERT_EQ(lstat(sandbox_.HostPath("/tmp/update.progress").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    std::vector<uint8_t> updated(kNewKernel.begin(), kNewKernel.end());
    updated.resize(flash_->DeviceBytes(kZImage).size(), appliance::kErasedByte);
    EXPECT_EQ(flash_->DeviceBytes(kZImage), updated) << "the update itself went on";
}

class PackageDirectoryTest : public UpdateRunTest {
protected:
    RunResult RunAs(const std::string &program, const std::vector<std::string> &args, const std::string &cwd)
    {
        if (!StartAppliance()) {
            return {};
        }
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = cwd;
        return sandbox_.Run(argv, options);
    }
};

TEST_F(PackageDirectoryTest, ARelativeProgramPathIsResolvedFromTheStartDirectory)
{
    UseFlash(SeededFlash(kBlock));
    AddImage("zImage", kNewKernel);
    LayOut(7000, "kvr_armada", false);

    const RunResult r = RunAs("upd@te/updater", {}, "/");

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(LoggedLike(r, "UPDTBackupOldPartition(#): command=[/bin/dd if=\"/dev/mtd0\" "
                              "of=\"/upd@te/b@ckup/mtd_RedBoot\" bs=16384]"));
    EXPECT_FALSE(sandbox_.ReadFile(std::string(kBackupDir) + "/mtd_zImage").has_value());
}

TEST_F(PackageDirectoryTest, ABareProgramNameUsesUpdateBelowTheVolume)
{
    UseFlash(SeededFlash(kBlock));
    sandbox_.AddFile("/pkgvol/upd@te/VERSION", PackageVersion("kvr_armada"));
    sandbox_.AddFile("/pkgvol/upd@te/noflashupdate", "");
    LayOut(7000, "kvr_x86", false);  // the package in /upd@te is for another model

    const RunResult r = RunAs("updater", {"-v", "/pkgvol"}, kPackageDir);

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(LogTexts(r.updateLog), ElementsAreArray({kStartLine, kAnalysedLine, kSuccessLine}));
}

// A directory that does not fit is refused whole: cut, it would name one
// of its ancestors.
TEST_F(PackageDirectoryTest, ADirectoryTooLongToKeepIsNotEntered)
{
    UseFlash(SeededFlash(kBlock));
    const std::string dir = std::string(kPackageDir) + "/" + std::string(150, 'a') + "/" + std::string(150, 'b');
    sandbox_.InstallProgram(VELA_UPDATER_PATH, dir + "/updater");
    sandbox_.AddFile(dir + "/VERSION", PackageVersion("kvr_armada"));
    LayOut(7000, "kvr_armada", false);
    const FlashSnapshot before = flash_->Dump();

    const RunResult r = RunAs(dir + "/updater", {}, "/");

    EXPECT_EQ(r.exitStatus, 3) << r.err;
    EXPECT_THAT(Records(r), ElementsAreArray({"A:-3"}));
    EXPECT_THAT(LogTexts(r.updateLog), ElementsAreArray({std::string(kStartLine), Failed(3)}));
    EXPECT_TRUE(LoggedLike(r, "updater:# fail to chdir, errno = 36, File name too long"));
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
}

constexpr const char kRunLayer[] = "/run/velaservice/service/";

// On build 7135 a failed update takes its reason out of the add-on
// packages' "custom" lists, and only there.
TEST_F(UpdateRunTest, FailureOnBuild7135ResetsTheStopReasonOfPackages)
{
    UseFlash(SeededFlash(kBlock));
    const std::string base = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, )";
    sandbox_.AddFile("/usr/vela/etc/velaservice.d/pkg-a.cfg",
                     base + R"("is_package": "yes", "custom": ["kvr-upgrade", "keep"]})");
    sandbox_.AddFile("/usr/vela/etc/velaservice.d/pkg-b.cfg", base + R"("is_package": "yes", "custom": ["keep"]})");
    sandbox_.AddFile("/usr/vela/etc/velaservice.d/plain.cfg",
                     base + R"("is_package": "no", "custom": ["kvr-upgrade"]})");
    sandbox_.AddDir(kRunLayer);
    LayOut(7135, "kvr_x86", false);

    const RunResult r = RunUpdater({});

    EXPECT_EQ(r.exitStatus, 12) << r.err;
    EXPECT_THAT(Records(r), ElementsAreArray({"A:-12"}));
    EXPECT_THAT(LogTexts(r.updateLog),
                ElementsAreArray({std::string(kStartLine), std::string("Upgrade from version 5.2.7135 to version 6.0.7300"),
                                  Failed(12)}));
    EXPECT_TRUE(LoggedLike(r, "updater:# Start reset reason for v.7135 "));
    const std::optional<std::string> runLayer = sandbox_.ReadFile(std::string(kRunLayer) + "pkg-a.cfg");
    ASSERT_TRUE(runLayer.has_value());
    EXPECT_THAT(*runLayer, ::testing::HasSubstr("keep"));
    EXPECT_THAT(*runLayer, Not(::testing::HasSubstr("kvr-upgrade")));
    EXPECT_FALSE(sandbox_.ReadFile(std::string(kRunLayer) + "pkg-b.cfg").has_value());
    EXPECT_FALSE(sandbox_.ReadFile(std::string(kRunLayer) + "plain.cfg").has_value());
}

// The USB boot device's boot partition, rewritten from the package.
const std::string kOldKernel = "kernel on the partition\n";
const std::string kOldRamdisk = "ramdisk on the partition\n";
const std::string kUsbKernel(3000, 'K');
const std::string kUsbRamdisk(5000, 'R');

// What becomes of the package's kernel on its way to the partition.
enum class UsbKernel {
    Good,
    Damaged,        // it no longer matches the package's list
    CopyGoesWrong,  // each copy onto the partition changes a byte of it
    Empty,          // 0 bytes, and so its line
    Missing,        // the package carries none
};

// What the package's list says of its images.
enum class UsbList {
    Lines,                 // a line of each under its partition name
    None,                  // the package has no list
    RamdiskOnlyAsRdBin,    // the ramdisk's line names the package's file only
    RamdiskLinesDisagree,  // its "rd.bin" line is right, its "rd.gz" line another ramdisk's
    TrailerInALongFirstLine,  // the kernel's line hides a trailer; another ramdisk's "rd.gz" line below
};

// A list whose first line, the kernel's, runs past the 511 characters
// that a list is read in at a time, and carries in its second piece a valid
// trailer for the first: the check stops there, before the ramdisk's line
// below.
std::string ListWithATrailerInALongFirstLine(const std::string &kernel, const std::string &ramdisk)
{
    std::string first = appliance::BuildChecksumList({{"zImage", kernel}});
    std::istringstream fields(first);
    std::string crc;
    std::string size;
    std::string name;
    std::string position;
    std::string sum;
    fields >> crc >> size >> name >> position >> sum;
    first.pop_back();
    first.resize(511, ' ');
    return first + "# Velacksum " + size + " " + position + " " + sum + "\n" +
           appliance::BuildChecksumList({{"rd.gz", ramdisk}});
}

// "/bin/cp" of the appliance, standing in for the copy onto the boot
// partition that goes wrong: each copy of the package's kernel there has a
// byte changed. Every other copy is the real program's.
void CorruptEachKernelCopy(appliance::Sandbox &sandbox)
{
    sandbox.AddSetupHook(appliance::WrapProgram(
        "/bin/cp", "if [ \"$3\" = zImage ] && [ \"$4\" = /tmp/bootmnt/zImage ]; then\n"
                   "  printf X | /bin/dd of=/tmp/bootmnt/zImage bs=1 seek=100 conv=notrunc 2>/dev/null\n"
                   "fi\n"));
}

struct USB_CASE {
    const char *szName;
    std::vector<std::string> args;
    UsbKernel kernel;
    int exitStatus;
    std::vector<std::string> records;
    bool fListInstalled;  // the partition's list is the package's afterwards
    UsbList list = UsbList::Lines;
    // A refusal before the device is even mounted: the file the user is
    // told is damaged, or "" for none told, and a line that tells why.
    const char *szToldDamaged = nullptr;
    const char *szLogged = nullptr;
    const char *szPlanted = nullptr;  // another user's loop keeps a file of theirs at this name
    // A shell of another user changes into the mounted partition as the
    // images are copied onto it, and stays there.
    bool fUserStandsIn = false;
};

// Why a boot partition cannot take the package ("#": digits).
constexpr const char kLinesDisagree[] =
    "updater:# [checksum.vela] of the package: line # differs from line # on the CRC or the size of rd.bin";
constexpr const char kNoKernelLine[] = "updater:#(UPDTCheckPackageImages) image [zImage] cannot be installed on a "
                                       "boot partition without lines of [zImage] in [/upd@te/checksum.vela]";
constexpr const char kNoRamdiskLine[] = "updater:# [checksum.vela] of the package: it holds no line of rd.gz";
constexpr const char kMissingKernel[] = "updater:# Lake of zImage for upgrade";
constexpr const char kEmptyKernel[] =
    "updater:#(UPDTCheckPackageImages) image [zImage] is empty: a boot partition would hold nothing to boot";

// The package's list for a case, or none.
std::optional<std::string> UsbPackageList(const USB_CASE &c, const std::string &kernel)
{
    switch (c.list) {
    case UsbList::None:
        return std::nullopt;
    case UsbList::RamdiskOnlyAsRdBin:
        return appliance::BuildChecksumList({{"zImage", kernel}, {"rd.bin", kUsbRamdisk}});
    case UsbList::RamdiskLinesDisagree:
        return appliance::BuildChecksumList({{"zImage", kernel}, {"rd.bin", kUsbRamdisk}, {"rd.gz", kOldRamdisk}});
    case UsbList::TrailerInALongFirstLine:
        return ListWithATrailerInALongFirstLine(kernel, kOldRamdisk);
    case UsbList::Lines:
        break;
    }
    return appliance::BuildChecksumList(
        {{"zImage", c.kernel == UsbKernel::Damaged ? kOldKernel : kernel}, {"rd.gz", kUsbRamdisk}});
}

void PrintTo(const USB_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class UsbBootUpdateTest : public UpdateRunTest, public ::testing::WithParamInterface<USB_CASE> {
protected:
    appliance::Ext2Device partition_{appliance::kUsbBootPartition};
};

TEST_P(UsbBootUpdateTest, RecordsAndPartition)
{
    const USB_CASE &c = GetParam();
    const Files images = {{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}};
    Files old = images;
    old.push_back({"checksum.vela", appliance::BuildChecksumList(images)});
    for (const auto &[name, content] : old) {
        partition_.AddFile(name, content);
    }
    ASSERT_TRUE(partition_.Attach(sandbox_)) << partition_.error();
    const std::string kernel = c.kernel == UsbKernel::Empty ? std::string() : kUsbKernel;
    if (c.kernel != UsbKernel::Missing) {
        AddImage("zImage", kernel);
    }
    AddImage("rd.bin", kUsbRamdisk);
    const std::optional<std::string> list = UsbPackageList(c, kernel);
    if (list) {
        AddImage("checksum.vela", *list);
    }
    LayOut(7000, "kvr_armada", true);
    RunOptions options;
    options.fNoSleep = true;
    options.fWatchPrograms = true;
    if (c.kernel == UsbKernel::CopyGoesWrong) {
        CorruptEachKernelCopy(sandbox_);
    }
    if (c.szPlanted != nullptr) {
        sandbox_.AddSetupHook(appliance::PlantingLoop(c.szPlanted));
    }
    if (c.fUserStandsIn) {
        options.onProgram = [](int, const std::string &commandLine) {
            if (commandLine.starts_with("/bin/cp -f -- zImage /tmp/bootmnt/") &&
                appliance::StandInAsOtherUser("/tmp/bootmnt")) {
                std::ofstream(kStoodIn) << "stood in /tmp/bootmnt\n";
            }
        };
    }
    ASSERT_TRUE(StartAppliance());
    const std::string digest = PartitionDigest("/dev/velaboot2");
    const std::string volume = VolumeListing();

    const RunResult r = RunUpdater(c.args, options);

    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_THAT(Records(r), ElementsAreArray(c.records));
    EXPECT_TRUE(LoggedLike(r, "updater:# The VelaBoot partitions exist."));
    EXPECT_EQ(sandbox_.ReadFile(kStoodIn).has_value(), c.fUserStandsIn);
    if (c.szToldDamaged != nullptr) {
        // Found before the device is even mounted: it stays as it was to
        // the last byte, and nothing is saved on the volume.
        EXPECT_EQ(r.message, *c.szToldDamaged == '\0'
                                 ? std::nullopt
                                 : std::optional<std::string>("extramsg=\"The update was not started: the file " +
                                                              std::string(c.szToldDamaged) +
                                                              " of the update package is damaged. Download the "
                                                              "update package again and try again.\"\n"));
        EXPECT_EQ(PartitionDigest("/dev/velaboot2"), digest);
        EXPECT_EQ(PartitionDifference("/dev/velaboot2", old), "");
        EXPECT_EQ(VolumeListing(), volume);
        EXPECT_THAT(r.programs, Not(Contains(::testing::StartsWith("/bin/cp"))));
        if (c.szLogged != nullptr) {
            EXPECT_TRUE(LoggedLike(r, c.szLogged)) << c.szLogged;
        }
        return;
    }
    // A group update keeps no backup: what failed verification stays.
    const RunResult check = RunInAppliance([] { return ImagesHeld("/dev/velaboot2", kUsbKernel, kUsbRamdisk); });
    EXPECT_EQ(check.exitStatus, c.kernel == UsbKernel::CopyGoesWrong ? 1 : 0) << check.err;
    if (c.exitStatus != 0) {
        EXPECT_FALSE(sandbox_.ReadFile(std::string(kBootBackup) + "/zImage").has_value()) << "never made";
        return;
    }
    // The images this run replaced stay, with nothing pending: the same
    // package again runs as the first time, saving over them what it
    // replaces in its turn.
    EXPECT_EQ(SavedCopiesDifference(old), "");
    const Files replaced = {{"zImage", kUsbKernel},
                            {"rd.gz", kUsbRamdisk},
                            {"checksum.vela", c.fListInstalled ? list.value_or("") : old.back().second}};

    RunOptions alone;
    alone.fNoSleep = true;
    const RunResult again = RunUpdater(c.args, alone);

    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_THAT(Records(again), ElementsAreArray(c.records));
    EXPECT_FALSE(TookSomethingOver(again));
    EXPECT_EQ(PartitionDifference("/dev/velaboot2", replaced), "");
    EXPECT_EQ(SavedCopiesDifference(replaced), "");
    if (c.szPlanted != nullptr) {
        EXPECT_TRUE(appliance::PlantedFileStands(sandbox_, c.szPlanted)) << "the user's file was taken";
    }
}

const std::vector<std::string> kRefusedBeforeTheBranch = {"A:10", "P:0", "P:-19"};

INSTANTIATE_TEST_SUITE_P(
    UpdateRun, UsbBootUpdateTest,
    ::testing::Values(
        USB_CASE{"Verified", {}, UsbKernel::Good, 0,
                 {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"},
                 true},
        // The partition's new list is gathered in a file of the run's own,
        // whatever stands at the name it once had.
        USB_CASE{"VerifiedBesideAUserAtTheListsOldName", {}, UsbKernel::Good, 0,
                 {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"},
                 true, UsbList::Lines, nullptr, nullptr, "/tmp/checksum.vela.tmp"},
        // Where they stand changes nothing: the images are verified from the
        // device all the same, and nothing is left that keeps the next run
        // from mounting the partition.
        USB_CASE{"VerifiedWithAUserStandingInTheMountPoint", {}, UsbKernel::Good, 0,
                 {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"},
                 true, UsbList::Lines, nullptr, nullptr, nullptr, true},
        // Installed once, never verified.
        USB_CASE{"SmallUpdate", {"-r", "/volume1"}, UsbKernel::Good, 0,
                 {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:100", "R:0", "R:0"},
                 false},
        // One verification only, and no images saved to put back.
        USB_CASE{"GroupUpdateCopyGoesWrong", {"-g"}, UsbKernel::CopyGoesWrong, 21,
                 {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:-21"}, true},
        // Without a list there are no lines to place, nor any needed.
        USB_CASE{"SmallUpdateWithoutAList", {"-r", "/volume1"}, UsbKernel::Good, 0,
                 {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:100", "R:0", "R:0"},
                 false, UsbList::None},
        // A kernel that is not what the list vouches for never reaches the
        // device, whatever the mode.
        USB_CASE{"DamagedKernel", {}, UsbKernel::Damaged, 19, kRefusedBeforeTheBranch, false, UsbList::Lines,
                 "zImage"},
        USB_CASE{"GroupUpdateDamagedKernel", {"-g"}, UsbKernel::Damaged, 19, kRefusedBeforeTheBranch, false,
                 UsbList::Lines, "zImage"},
        USB_CASE{"SmallUpdateDamagedKernel", {"-r", "/volume1"}, UsbKernel::Damaged, 19, kRefusedBeforeTheBranch,
                 false, UsbList::Lines, "zImage"},
        // Every line that will vouch for an image on the device, the lines
        // of its partition name above all, which the install places there.
        USB_CASE{"RamdiskLinesDisagree", {}, UsbKernel::Good, 19, kRefusedBeforeTheBranch, false,
                 UsbList::RamdiskLinesDisagree, "checksum.vela", kLinesDisagree},
        USB_CASE{"GroupUpdateRamdiskLinesDisagree", {"-g"}, UsbKernel::Good, 19, kRefusedBeforeTheBranch, false,
                 UsbList::RamdiskLinesDisagree, "checksum.vela", kLinesDisagree},
        USB_CASE{"SmallUpdateRamdiskLinesDisagree", {"-r", "/volume1"}, UsbKernel::Good, 19, kRefusedBeforeTheBranch,
                 false, UsbList::RamdiskLinesDisagree, "checksum.vela", kLinesDisagree},
        // The install takes the lines of the partition's names.
        USB_CASE{"NoList", {}, UsbKernel::Good, 19, kRefusedBeforeTheBranch, false, UsbList::None, "checksum.vela",
                 kNoKernelLine},
        USB_CASE{"RamdiskListedOnlyAsRdBin", {}, UsbKernel::Good, 19, kRefusedBeforeTheBranch, false,
                 UsbList::RamdiskOnlyAsRdBin, "checksum.vela", kNoRamdiskLine},
        // The lines placed with an image are those its check read, never
        // one behind the trailer where the check stopped.
        USB_CASE{"TrailerInALongFirstLine", {}, UsbKernel::Good, 19, kRefusedBeforeTheBranch, false,
                 UsbList::TrailerInALongFirstLine, "checksum.vela", kNoRamdiskLine},
        // An empty kernel would leave nothing to boot.
        USB_CASE{"EmptyKernel", {}, UsbKernel::Empty, 19, kRefusedBeforeTheBranch, false, UsbList::Lines, "",
                 kEmptyKernel},
        USB_CASE{"SmallUpdateWithoutAListEmptyKernel", {"-r", "/volume1"}, UsbKernel::Empty, 19,
                 kRefusedBeforeTheBranch, false, UsbList::None, "", kEmptyKernel},
        // Nor a package without the kernel the device must boot.
        USB_CASE{"MissingKernel", {}, UsbKernel::Missing, 19, kRefusedBeforeTheBranch, false, UsbList::Lines, "",
                 kMissingKernel},
        USB_CASE{"SmallUpdateMissingKernel", {"-r", "/volume1"}, UsbKernel::Missing, 19, kRefusedBeforeTheBranch,
                 false, UsbList::Lines, "", kMissingKernel}),
    [](const auto &info) { return std::string(info.param.szName); });

// The USB boot device's saved images go back, read back as saved, when
// its new ones fail verification five times, and when the post-action
// fails after they were verified: no new kernel is left beside the old
// system. The run still ends with the failing step's code.
struct USB_RESTORE_CASE {
    const char *szName;
    bool fCopyGoesWrong;    // each copy of the kernel onto the partition
    bool fBrokenArchive;    // extracted with -x, and no xz stream
    int exitStatus;
    std::vector<std::string> records;
    std::vector<std::string> logged;
};

void PrintTo(const USB_RESTORE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class UsbBootRestoreTest : public UpdateRunTest, public ::testing::WithParamInterface<USB_RESTORE_CASE> {};

TEST_P(UsbBootRestoreTest, PutsTheSavedImagesBack)
{
    const USB_RESTORE_CASE &c = GetParam();
    appliance::Ext2Device partition(appliance::kUsbBootPartition);
    const Files images = {{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}};
    Files old = images;
    old.push_back({"checksum.vela", appliance::BuildChecksumList(images)});
    for (const auto &[name, content] : old) {
        partition.AddFile(name, content);
    }
    ASSERT_TRUE(partition.Attach(sandbox_)) << partition.error();
    AddImage("zImage", kUsbKernel);
    AddImage("rd.bin", kUsbRamdisk);
    AddImage("checksum.vela", appliance::BuildChecksumList({{"zImage", kUsbKernel}, {"rd.gz", kUsbRamdisk}}));
    if (c.fBrokenArchive) {
        AddImage("hda1.tgz", "not an archive\n");
    }
    LayOut(7000, "kvr_armada", true);
    RunOptions options;
    options.fNoSleep = true;
    if (c.fCopyGoesWrong) {
        CorruptEachKernelCopy(sandbox_);
    }

    const RunResult r = RunUpdater(c.fBrokenArchive ? std::vector<std::string>{"-x"} : std::vector<std::string>{}, options);

    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_THAT(Records(r), ElementsAreArray(c.records));
    EXPECT_THAT(LogTexts(r.updateLog), ElementsAreArray({std::string(kStartLine), std::string(kAnalysedLine),
                                                         Failed(c.exitStatus)}));
    for (const std::string &line : c.logged) {
        EXPECT_TRUE(LoggedLike(r, line)) << line;
    }
    EXPECT_EQ(PartitionDifference("/dev/velaboot2", old), "");
    EXPECT_EQ(SavedCopiesDifference(old), "") << "the old images stay, unmarked, after the restore";
}

INSTANTIATE_TEST_SUITE_P(
    UpdateRun, UsbBootRestoreTest,
    ::testing::Values(USB_RESTORE_CASE{"FiveFailedVerifications", true, false, 21,
                                       {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:60", "P:60", "P:60", "P:60",
                                        "P:-21"},
                                       {"updater:# failed to verify images, retry 4", "updater:# UPDTRollBack() fail"}},
                      USB_RESTORE_CASE{"FailedPostAction", false, true, 26,
                                       {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0",
                                        "C:0", "C:-26"},
                                       {"updater:# Fail to move/extract hda1 and packages!!"}}),
    [](const auto &info) { return std::string(info.param.szName); });

// Stops the waiting run with how and, once it is seen stopped, continues it.
bool StopAndContinue(pid_t waiter, int how)
{
    kill(waiter, how);
    for (int i = 0; i < 2000 && appliance::ProcessState(waiter) != 'T'; ++i) {
        usleep(1000);
    }
    const bool fStopped = appliance::ProcessState(waiter) == 'T';
    kill(waiter, SIGCONT);
    return fStopped;
}

bool AttachAndDetach(pid_t waiter)
{
    if (ptrace(PTRACE_ATTACH, waiter, nullptr, nullptr) != 0) {
        return false;
    }
    int status = 0;
    const bool fStopped = waitpid(waiter, &status, __WALL) == waiter && WIFSTOPPED(status);
    return ptrace(PTRACE_DETACH, waiter, nullptr, nullptr) == 0 && fStopped;
}

// Another program of the appliance holds the USB boot device when the run
// comes to its boot partition, and the run is held up and let go while it
// waits: by a user who thinks it hung (Ctrl-Z and "fg", or a stop sent from
// elsewhere) or by a debugger. Each ends the wait early; the run waits on.
// The holder applies the row's hold-up from inside the appliance.
struct HELD_BOOT_DEVICE_CASE {
    const char *szName;
    appliance::HoldUp holdUp;
};

void PrintTo(const HELD_BOOT_DEVICE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class UsbBootHeldDeviceTest : public UpdateRunTest, public ::testing::WithParamInterface<HELD_BOOT_DEVICE_CASE> {};

TEST_P(UsbBootHeldDeviceTest, NothingIsMountedOrWrittenUntilTheHolderLetsGo)
{
    constexpr char kHolderReport[] = "/run/boot-holder";
    appliance::Ext2Device partition(appliance::kUsbBootPartition);
    const Files images = {{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}};
    partition.AddFile("checksum.vela", appliance::BuildChecksumList(images));
    for (const auto &[name, content] : images) {
        partition.AddFile(name, content);
    }
    ASSERT_TRUE(partition.Attach(sandbox_)) << partition.error();
    const std::string list = appliance::BuildChecksumList({{"zImage", kUsbKernel}, {"rd.gz", kUsbRamdisk}});
    AddImage("zImage", kUsbKernel);
    AddImage("rd.bin", kUsbRamdisk);
    AddImage("checksum.vela", list);
    LayOut(7000, "kvr_armada", true);
    sandbox_.AddSetupHook(appliance::BootSemaphoreHolder(kHolderReport, GetParam().holdUp));
    RunOptions options;
    options.fNoSleep = true;

    const RunResult r = RunUpdater({}, options);

    EXPECT_EQ(sandbox_.ReadFile(kHolderReport).value_or("<none>"),
              "waited for\nheld up\nwaits again\nnever mounted\nunchanged\nlet go\n");
    EXPECT_FALSE(LoggedLike(r, "Wait fail"));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(Records(r), ElementsAreArray({"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80",
                                              "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"}));
    EXPECT_EQ(PartitionDifference("/dev/velaboot2", {{"zImage", kUsbKernel}, {"rd.gz", kUsbRamdisk},
                                                     {"checksum.vela", list}}),
              "");
}

INSTANTIATE_TEST_SUITE_P(
    UpdateRun, UsbBootHeldDeviceTest,
    ::testing::Values(HELD_BOOT_DEVICE_CASE{"StoppedAndContinued", [](pid_t w) { return StopAndContinue(w, SIGSTOP); }},
                      HELD_BOOT_DEVICE_CASE{"StoppedFromTheTerminalAndContinued",
                                            [](pid_t w) { return StopAndContinue(w, SIGTSTP); }},
                      HELD_BOOT_DEVICE_CASE{"DebuggerAttachedAndDetached", AttachAndDetach}),
    [](const auto &info) { return std::string(info.param.szName); });

const std::vector<std::string> kEmmcToWriter = {"A:10", "P:0",  "P:10", "P:20", "P:30", "P:40", "P:50", "P:60",
                                                "P:70", "P:30", "P:35", "P:40", "P:45", "P:50", "P:55", "P:80"};

// The list of an eMMC package with this kernel. Each list samples afresh,
// so the one of a kernel is made once.
const std::string &EmmcPackageList(const std::string &kernel)
{
    static std::map<std::string, std::string> lists;
    auto found = lists.find(kernel);
    if (found == lists.end()) {
        found = lists.emplace(kernel, appliance::BuildChecksumList({{"zImage", kernel}, {"rd.gz", kUsbRamdisk}})).first;
    }
    return found->second;
}

// An eMMC model: the eMMC boot partition first, then the MTD flash; a
// failed MTD write puts both back.
class EmmcUpdateTest : public UpdateRunTest {
protected:
    void LayOutEmmc(const std::string &kernel = kNewKernel)
    {
        sandbox_.SetEtcDefault("velainfo.conf", std::string(kSettings) + "support_emmc_boot=\"yes\"\n");
        const Files images = {{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}};
        oldPartition_ = images;
        oldPartition_.push_back({"checksum.vela", appliance::BuildChecksumList(images)});
        for (const auto &[name, content] : oldPartition_) {
            partition_.AddFile(name, content);
        }
        ASSERT_TRUE(partition_.Attach(sandbox_)) << partition_.error();
        UseFlash(SeededFlash(kBlock));
        AddImage("zImage", kernel);
        AddImage("rd.bin", kUsbRamdisk);
        AddImage("checksum.vela", EmmcPackageList(kernel));
        LayOut(7000, "kvr_armada", false);
    }

    // What a successful run of the package with this kernel shows: its
    // records and log, nothing of an earlier run taken over, the boot
    // partition and the flash holding its images, and the flash's copies
    // gone.
    void ExpectUpdatedTo(const RunResult &r, const std::string &kernel)
    {
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        const std::vector<std::string> records = Records(r);
        ASSERT_GE(records.size(), kEmmcToWriter.size() + 6);
        EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + long(kEmmcToWriter.size())),
                  kEmmcToWriter);
        EXPECT_EQ(std::vector<std::string>(records.end() - 6, records.end()),
                  (std::vector<std::string>{"P:100", "C:0", "C:70", "C:100", "R:0", "R:0"}));
        // The log goes on from the runs before.
        const std::vector<std::string> texts = LogTexts(r.updateLog);
        ASSERT_GE(texts.size(), 3u);
        EXPECT_THAT(std::vector<std::string>(texts.end() - 3, texts.end()),
                    ElementsAreArray({kStartLine, kAnalysedLine, kSuccessLine}));
        EXPECT_TRUE(LoggedLike(r, "updater:# The Emmc exist."));
        EXPECT_FALSE(TookSomethingOver(r));
        EXPECT_EQ(PartitionDifference(
                      "/dev/sda4",
                      {{"zImage", kernel}, {"rd.gz", kUsbRamdisk}, {"checksum.vela", EmmcPackageList(kernel)}}),
                  "");
        std::vector<uint8_t> expected(kernel.begin(), kernel.end());
        expected.resize(flash_->Window(kZImage).size, appliance::kErasedByte);
        EXPECT_EQ(flash_->DeviceBytes(kZImage), expected);
        EXPECT_FALSE(sandbox_.ReadFile(std::string(kBackupDir) + "/mtd_zImage").has_value());
    }

    Files oldPartition_;

    appliance::Ext2Device partition_{appliance::kEmmcBootPartition};
};

// The images a run replaced stay in "velab@ckup" with nothing pending:
// another package runs as it would have the first time, and saves over
// them what it replaces in its turn.
TEST_F(EmmcUpdateTest, BootPartitionThenFlash)
{
    LayOutEmmc();

    const RunResult r = RunUpdater({});

    ExpectUpdatedTo(r, kNewKernel);
    EXPECT_EQ(SavedCopiesDifference(oldPartition_), "");

    const std::string otherKernel = Image(6 * kBlock + 45, 21);
    ReplacePackageFiles({{"zImage", otherKernel}, {"checksum.vela", EmmcPackageList(otherKernel)}});

    const RunResult other = RunUpdater({});

    ExpectUpdatedTo(other, otherKernel);
    EXPECT_EQ(SavedCopiesDifference(
                  {{"zImage", kNewKernel}, {"rd.gz", kUsbRamdisk}, {"checksum.vela", EmmcPackageList(kNewKernel)}}),
              "");
}

// Once both are put back, the old images stay in "velab@ckup" with nothing
// pending: the same package, run again, ends as on the first try.
TEST_F(EmmcUpdateTest, FailedFlashWriteRestoresBootPartitionAndFlash)
{
    LayOutEmmc();
    const FlashSnapshot before = flash_->Dump();
    for (const FlashFault &fault : WriteFailsThreeTimes(kZImage)) {
        flash_->AddFault(fault);
    }

    const RunResult r = RunUpdater({});

    EXPECT_EQ(r.exitStatus, 20) << r.err;
    const std::vector<std::string> records = Records(r);
    ASSERT_GE(records.size(), kEmmcToWriter.size() + 1);
    EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + long(kEmmcToWriter.size())), kEmmcToWriter);
    EXPECT_EQ(records.back(), "P:-20");
    EXPECT_EQ(PartitionDifference("/dev/sda4", oldPartition_), "");
    EXPECT_EQ(SavedCopiesDifference(oldPartition_), "") << "the old images stay, unmarked, after the restore";
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
    EXPECT_FALSE(sandbox_.ReadFile(std::string(kBackupDir) + "/mtd_zImage").has_value());

    flash_->ClearFaults();
    const RunResult again = RunUpdater({});

    ExpectUpdatedTo(again, kNewKernel);
    EXPECT_EQ(SavedCopiesDifference(oldPartition_), "");
}

// A run cut off between the flash's mark and the boot partition's had
// finished: the next run only unmarks the boot partition's backup, never
// takes it over, and makes its own beside the copies it holds.
TEST_F(EmmcUpdateTest, TheBootBackupOfAFinishedRunIsOnlyUnmarked)
{
    LayOutEmmc();
    const std::string earlierVendor = "vendor an earlier update replaced\n";
    RunOptions options;
    options.cwd = kPackageDir;
    const RunResult left = RunInAppliance(
        [earlierVendor] {
            mkdir(SZ_BOOT_MOUNT_POINT, 0755);
            if (mount("/dev/sda4", SZ_BOOT_MOUNT_POINT, "ext2", 0, nullptr) != 0) {
                return 1;
            }
            std::vector<PATCH_INFO> rows(std::begin(kBootPatchInfo), std::end(kBootPatchInfo));
            const bool fMarked = VELABootInitPatch(rows.data(), kBootPatchRows) == 0 &&
                                 VELABootBackupPatch(rows.data(), kBootPatchRows) == 0 && UPDTTieBootBackupToFlash();
            umount(SZ_BOOT_MOUNT_POINT);
            std::ofstream(std::string(kBootBackup) + "/vendor") << earlierVendor;
            return fMarked ? 0 : 2;
        },
        options);
    ASSERT_EQ(left.exitStatus, 0) << left.err;
    ASSERT_TRUE(sandbox_.ReadFile(std::string(kBootBackup) + "/" + kBootBackupMark).has_value());

    const RunResult r = RunUpdater({});

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(LoggedLike(r, "updater:# /volume1/velab@ckup belongs to an update that has finished, unmarking it"));
    EXPECT_THAT(r.SyslogMessages(), Not(Contains(::testing::HasSubstr("keeping it"))));
    EXPECT_EQ(RunInAppliance([] { return ImagesHeld("/dev/sda4", kNewKernel, kUsbRamdisk); }).exitStatus, 0);
    Files saved = oldPartition_;
    saved.push_back({"vendor", earlierVendor});
    EXPECT_EQ(SavedCopiesDifference(saved), "");
}

// A group update on an eMMC model looks for a boot backup below "/tmp",
// where anyone may leave one: copies of their own with a mark that
// describes them exactly as this updater would. It is not this updater's,
// so nothing of it reaches the boot partition; the run is refused.
TEST_F(EmmcUpdateTest, AGroupUpdateNeverPutsBackABackupAnotherUserLeftInTmp)
{
    constexpr uid_t kOtherUser = 1000;
    LayOutEmmc();
    RunOptions options;
    options.cwd = kPackageDir;
    const RunResult left = RunInAppliance(
        [] {
            snprintf(gszVolume, sizeof(gszVolume), "/tmp");
            mkdir(SZ_BOOT_MOUNT_POINT, 0755);
            if (mount("/dev/sda4", SZ_BOOT_MOUNT_POINT, "ext2", MS_RDONLY, nullptr) != 0) {
                return 1;
            }
            std::vector<PATCH_INFO> rows(std::begin(kBootPatchInfo), std::end(kBootPatchInfo));
            const bool fMarked = VELABootInitPatch(rows.data(), kBootPatchRows) == 0 &&
                                 VELABootBackupPatch(rows.data(), kBootPatchRows) == 0;
            umount(SZ_BOOT_MOUNT_POINT);
            // Their own kernel, of the size and in the file the mark names.
            std::fstream("/tmp/velab@ckup/zImage", std::ios::in | std::ios::out | std::ios::binary)
                << std::string(kOldKernel.size(), 'X');
            for (const auto &entry : std::filesystem::directory_iterator("/tmp/velab@ckup")) {
                if (lchown(entry.path().c_str(), kOtherUser, kOtherUser) != 0) {
                    return 3;
                }
            }
            return fMarked && chown("/tmp/velab@ckup", kOtherUser, kOtherUser) == 0 ? 0 : 2;
        },
        options);
    ASSERT_EQ(left.exitStatus, 0) << left.err;
    const std::string before = PartitionDigest("/dev/sda4");

    const RunResult r = RunUpdater({"-g"});

    EXPECT_EQ(r.exitStatus, 15) << r.err;
    EXPECT_EQ(Records(r).back(), "P:-15");
    EXPECT_THAT(r.message.value_or(""),
                ::testing::HasSubstr("The update was not started: the backup at /tmp/velab@ckup was not made by this updater"));
    EXPECT_EQ(PartitionDigest("/dev/sda4"), before);
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
}

// A marked backup copied by hand onto another volume attests the inodes of
// the one it was copied from: wherever it lies it is not this updater's,
// and the run is refused before any change, as over its own volume.
TEST_F(EmmcUpdateTest, ABackupCopiedOntoAnotherVolumeIsRefused)
{
    storage_.AddVolume("/volume2", 16 << 20);
    LayOutEmmc();
    RunOptions options;
    options.cwd = kPackageDir;
    const RunResult left = RunInAppliance(
        [] {
            mkdir(SZ_BOOT_MOUNT_POINT, 0755);
            if (mount("/dev/sda4", SZ_BOOT_MOUNT_POINT, "ext2", MS_RDONLY, nullptr) != 0) {
                return 1;
            }
            std::vector<PATCH_INFO> rows(std::begin(kBootPatchInfo), std::end(kBootPatchInfo));
            const bool fMarked = VELABootInitPatch(rows.data(), kBootPatchRows) == 0 &&
                                 VELABootBackupPatch(rows.data(), kBootPatchRows) == 0;
            umount(SZ_BOOT_MOUNT_POINT);
            std::error_code ec;
            std::filesystem::copy(kBootBackup, "/volume2/velab@ckup", std::filesystem::copy_options::recursive, ec);
            return fMarked && !ec && UPDTUnmarkBootBackup() ? 0 : 2;
        },
        options);
    ASSERT_EQ(left.exitStatus, 0) << left.err;
    ASSERT_TRUE(sandbox_.ReadFile(std::string("/volume2/velab@ckup/") + kBootBackupMark).has_value());
    const std::string before = PartitionDigest("/dev/sda4");

    const RunResult r = RunUpdater({});

    EXPECT_EQ(r.exitStatus, 15) << r.err;
    EXPECT_EQ(Records(r).back(), "P:-15");
    EXPECT_THAT(r.message.value_or(""), ::testing::HasSubstr("The update was not started: the backup at "
                                                             "/volume2/velab@ckup was not made by this updater"));
    EXPECT_EQ(PartitionDigest("/dev/sda4"), before);
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
}

// A backup of the boot partition that reads as the updater's but lies
// where others may write, or names files no update saves, is never put
// back: on a share of a USB disk (whose files all show the owner its mount
// gives them) it is not looked at, and the run's own failure puts back the
// partition as it stood; a mark that names a file beside the images is not
// the updater's, and the run is refused before any change.
struct PLANTED_BACKUP_CASE {
    const char *szName;
    const char *szVolume;     // where the backup is made
    const char *szExtraName;  // a file the mark also names, or none
    int exitStatus;
};

class PlantedBootBackupTest : public EmmcUpdateTest, public ::testing::WithParamInterface<PLANTED_BACKUP_CASE> {};

TEST_P(PlantedBootBackupTest, IsNeverPutBackOntoTheBootPartition)
{
    const PLANTED_BACKUP_CASE &c = GetParam();
    storage_.AddVolume(c.szVolume, 16 << 20);
    LayOutEmmc();
    static const std::string kPlantedKernel = "a kernel nobody updated to\n";
    RunOptions options;
    options.cwd = kPackageDir;
    const RunResult planted = RunInAppliance(
        [&c] {
            // The partition holds the planted kernel only while the backup
            // saves it, made by the updater's own functions.
            mkdir(SZ_BOOT_MOUNT_POINT, 0755);
            if (mount("/dev/sda4", SZ_BOOT_MOUNT_POINT, "ext2", 0, nullptr) != 0) {
                return 1;
            }
            const std::string kernel = ReadFile(std::string(SZ_BOOT_MOUNT_POINT) + "/zImage");
            const std::string extra = c.szExtraName == nullptr ? "" : std::string(SZ_BOOT_MOUNT_POINT) + "/" +
                                                                          c.szExtraName;
            snprintf(gszVolume, sizeof(gszVolume), "%s", c.szVolume);
            std::vector<PATCH_INFO> rows(std::begin(kBootPatchInfo), std::end(kBootPatchInfo));
            const bool fMarked = WriteFile(std::string(SZ_BOOT_MOUNT_POINT) + "/zImage", kPlantedKernel) &&
                                 (extra.empty() || WriteFile(extra, "planted\n")) &&
                                 VELABootInitPatch(rows.data(), kBootPatchRows) == 0 &&
                                 VELABootBackupPatch(rows.data(), kBootPatchRows) == 0;
            UPDT_BACKUP_MARK mark;
            const std::string backup = std::string(c.szVolume) + "/velab@ckup";
            bool fNamed = true;
            if (c.szExtraName != nullptr) {
                // The extra name joins the mark as an updater's mark would
                // name a file.
                fNamed = WriteFile(backup + "/" + c.szExtraName, "planted\n") &&
                         UPDTReadBackupMark(backup.c_str(), ".package", &mark, UPDT_MARK_FILE::Own) ==
                             UPDT_MARK_STATE::Valid;
                mark.entries.push_back({UPDT_MARK_ENTRY::Kind::File, c.szExtraName});
                fNamed = fNamed && UPDTWriteBackupMark(backup.c_str(), ".package", mark) && unlink(extra.c_str()) == 0;
            }
            const bool fRestored = WriteFile(std::string(SZ_BOOT_MOUNT_POINT) + "/zImage", kernel);
            umount(SZ_BOOT_MOUNT_POINT);
            return fMarked && fNamed && fRestored ? 0 : 2;
        },
        options);
    ASSERT_EQ(planted.exitStatus, 0) << planted.err;
    ASSERT_TRUE(sandbox_.ReadFile(std::string(c.szVolume) + "/velab@ckup/" + kBootBackupMark).has_value());
    for (const FlashFault &fault : WriteFailsThreeTimes(kZImage)) {
        flash_->AddFault(fault);
    }

    const RunResult r = RunUpdater({});

    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_EQ(PartitionDifference("/dev/sda4", oldPartition_), "");
    EXPECT_TRUE(sandbox_.ReadFile(std::string(c.szVolume) + "/velab@ckup/" + kBootBackupMark).has_value())
        << "what is not the updater's is left as it is";
}

INSTANTIATE_TEST_SUITE_P(
    UpdateRun, PlantedBootBackupTest,
    ::testing::Values(PLANTED_BACKUP_CASE{"OnAUsbShare", "/volumeUSB1", nullptr, 20},
                      PLANTED_BACKUP_CASE{"NamingAFileBesideTheImages", "/volume1", "planted", 15}),
    [](const auto &info) { return std::string(info.param.szName); });

// Another user's shell that changed into the mounted partition as the
// images are copied onto it changes nothing: the images are verified from
// the device, the partition is not left mounted, and the next run, and
// anyone who looks, mounts it as ever.
TEST_F(EmmcUpdateTest, AUserStandingInTheMountPointChangesNothing)
{
    LayOutEmmc();
    RunOptions options;
    options.onProgram = [](int, const std::string &commandLine) {
        if (commandLine.starts_with("/bin/cp -f -- zImage /tmp/bootmnt/") &&
            appliance::StandInAsOtherUser("/tmp/bootmnt")) {
            std::ofstream(kStoodIn) << "stood in /tmp/bootmnt\n";
        }
    };

    const RunResult r = RunUpdater({}, options);

    EXPECT_TRUE(sandbox_.ReadFile(kStoodIn).has_value());
    EXPECT_EQ(MountsOf("/dev/sda4"), "");
    ExpectUpdatedTo(r, kNewKernel);
    EXPECT_EQ(SavedCopiesDifference(oldPartition_), "");

    const std::string otherKernel = Image(6 * kBlock + 45, 21);
    ReplacePackageFiles({{"zImage", otherKernel}, {"checksum.vela", EmmcPackageList(otherKernel)}});
    ExpectUpdatedTo(RunUpdater({}, options), otherKernel);
}

// A worn eMMC part turns read-only, and its boot partition then mounts
// only read-only. The run is refused before it saves anything, as for a
// partition that cannot be mounted, and leaves nothing that claims an
// interrupted update: the next run is refused the same way, and once the
// part takes writes again the update runs as the first time.
TEST_F(EmmcUpdateTest, AReadOnlyBootPartitionIsRefusedBeforeTheBackup)
{
    partition_.ReadOnly();
    LayOutEmmc();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const RunResult r = RunUpdater({});

        EXPECT_EQ(r.exitStatus, 21) << r.err;
        EXPECT_THAT(Records(r), ElementsAreArray({"A:10", "P:0", "P:-21"}));
        EXPECT_TRUE(LoggedLike(r, "updater:# the boot partition [/dev/sda4] is mounted read-only on [/tmp/bootmnt]"));
        EXPECT_EQ(r.message, std::nullopt);
        EXPECT_FALSE(TookSomethingOver(r));
        EXPECT_FALSE(sandbox_.ReadFile(std::string(kBootBackup) + "/" + kBootBackupMark).has_value());
        EXPECT_EQ(PartitionDifference("/dev/sda4", oldPartition_), "");
        EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
    }
    const RunResult writable = RunInAppliance([] {
        const int fd = open("/dev/sda4", O_RDONLY | O_CLOEXEC);
        int zero = 0;
        return fd >= 0 && ioctl(fd, BLKROSET, &zero) == 0 ? 0 : 1;
    });
    ASSERT_EQ(writable.exitStatus, 0) << writable.err;

    ExpectUpdatedTo(RunUpdater({}), kNewKernel);
}

// A boot partition on a worn medium, whose device fails the writes of new
// blocks that the kernel took into its cache and reads back as written:
// from the start, or from the first copy of an image onto it. The run
// never ends well over images the device does not hold: afterwards the
// partition, mounted afresh, holds the old images with nothing pending, or
// "velab@ckup" holds them whole and marked. The next run, on a sound
// device, puts them back and ends with the new images.
struct FAILING_DEVICE_CASE {
    const char *szName;
    bool fUsbBoot;
    bool fFailsFromTheStart;
};

void PrintTo(const FAILING_DEVICE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class FailingBootDeviceTest : public UpdateRunTest, public ::testing::WithParamInterface<FAILING_DEVICE_CASE> {
protected:
    void LayOutModel()
    {
        const FAILING_DEVICE_CASE &c = GetParam();
        const Files images = {{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}};
        old_ = images;
        old_.push_back({"checksum.vela", appliance::BuildChecksumList(images)});
        for (const auto &[name, content] : old_) {
            partition_.AddFile(name, content);
        }
        partition_.OnSparseStore(c.fFailsFromTheStart);
        ASSERT_TRUE(partition_.Attach(sandbox_)) << partition_.error();
        if (!c.fUsbBoot) {
            sandbox_.SetEtcDefault("velainfo.conf", std::string(kSettings) + "support_emmc_boot=\"yes\"\n");
            UseFlash(SeededFlash(kBlock));
        }
        AddImage("zImage", kNewKernel);
        AddImage("rd.bin", kUsbRamdisk);
        AddImage("checksum.vela", EmmcPackageList(kNewKernel));
        LayOut(7000, "kvr_armada", c.fUsbBoot);
    }

    Files old_;
    appliance::Ext2Device partition_{GetParam().fUsbBoot ? appliance::kUsbBootPartition
                                                         : appliance::kEmmcBootPartition};
};

TEST_P(FailingBootDeviceTest, NeverEndsWellAndTheNextRunOnASoundDevicePutsItBack)
{
    const FAILING_DEVICE_CASE &c = GetParam();
    LayOutModel();
    const std::string store = partition_.StorePath();
    RunOptions options;
    options.fNoSleep = true;
    if (!c.fFailsFromTheStart) {
        options.onProgram = [store](int, const std::string &commandLine) {
            if (commandLine.starts_with("/bin/cp -f -- zImage /tmp/bootmnt/")) {
                appliance::Ext2Device::FillStore(store);
            }
        };
    }

    const RunResult r = RunUpdater({}, options);

    EXPECT_NE(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.SyslogMessages(), Not(Contains(::testing::HasSubstr("Congratulations"))));
    const bool fPending = sandbox_.ReadFile(std::string(kBootBackup) + "/" + kBootBackupMark).has_value();
    if (fPending) {
        for (const auto &[name, content] : old_) {
            EXPECT_EQ(sandbox_.ReadFile(std::string(kBootBackup) + "/" + name), content) << name;
        }
    } else {
        EXPECT_EQ(PartitionDifference(partition_.node(), old_), "");
    }

    ASSERT_TRUE(appliance::Ext2Device::EmptyStore(sandbox_.HostPath(store)));
    RunOptions sound;
    sound.fNoSleep = true;
    const RunResult again = RunUpdater({}, sound);

    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(TookSomethingOver(again), fPending);
    EXPECT_EQ(PartitionDifference(partition_.node(), {{"zImage", kNewKernel},
                                                      {"rd.gz", kUsbRamdisk},
                                                      {"checksum.vela", EmmcPackageList(kNewKernel)}}),
              "");
}

INSTANTIATE_TEST_SUITE_P(UpdateRun, FailingBootDeviceTest,
                         ::testing::Values(FAILING_DEVICE_CASE{"UsbBootDeviceFromTheStart", true, true},
                                           FAILING_DEVICE_CASE{"UsbBootDeviceFromTheCopies", true, false},
                                           FAILING_DEVICE_CASE{"EmmcFromTheStart", false, true},
                                           FAILING_DEVICE_CASE{"EmmcFromTheCopies", false, false}),
                         [](const auto &info) { return std::string(info.param.szName); });

// Failures of the MTD branch before the writer's first change roll nothing
// back on the flash, which they never touched; the eMMC boot partition,
// written before them, goes back to its old images, and the run ends as it
// always has.
struct EMMC_EARLY_FAILURE {
    const char *szName;
    int exitStatus;
    std::vector<std::string> records;  // after the eMMC branch's "P:50"
    bool fBrokenBackup;                // the saved kernel cannot be put back
};

void PrintTo(const EMMC_EARLY_FAILURE &c, std::ostream *os)
{
    *os << c.szName;
}

class EmmcEarlyFailureTest : public EmmcUpdateTest, public ::testing::WithParamInterface<EMMC_EARLY_FAILURE> {
protected:
    // Sets up the failure that the case's name says.
    void Arrange(const std::string &name)
    {
        if (name.starts_with("EmptyFlashDirectory")) {
            LayOutEmmc();
            const appliance::FlashWindow directory = flash_->Window(5);
            flash_->SetBytes(directory.offset, std::vector<uint8_t>(directory.size, appliance::kErasedByte));
        } else if (name.starts_with("RefusedPlan")) {
            // A kernel larger than the whole flash.
            LayOutEmmc(Image(40 * kBlock, 9));
        } else if (name.starts_with("WriterRefusesItsRows")) {
            // The boot partition takes them; the flash has no room for both.
            LayOutEmmc(Image(5 * kBlock, 7));
            AddImage("vendor", Image(2 * kBlock, 9));
            AddImage("checksum.vela", appliance::BuildChecksumList({{"zImage", Image(5 * kBlock, 7)},
                                                                    {"rd.gz", kUsbRamdisk},
                                                                    {"vendor", Image(2 * kBlock, 9)}}));
        } else {
            LayOutEmmc();
            flash_->AddFault({.device = 2, .op = FlashOp::Read, .call = 1, .kind = FaultKind::Errno});
        }
    }
};

TEST_P(EmmcEarlyFailureTest, PutsTheBootPartitionBackAndEndsWithTheStepsCode)
{
    const EMMC_EARLY_FAILURE &c = GetParam();
    Arrange(c.szName);
    const FlashSnapshot before = flash_->Dump();
    RunOptions options;
    if (c.fBrokenBackup) {
        // Once the eMMC branch is done, as it unmounts the partition.
        options.onProgram = [](int, const std::string &commandLine) {
            const std::string kernel = "/volume1/velab@ckup/zImage";
            struct stat st;
            if (commandLine.starts_with("/bin/umount") && lstat(kernel.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                unlink(kernel.c_str());
                mkdir(kernel.c_str(), 0755);
            }
        };
    }

    const RunResult r = RunUpdater({}, options);

    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_THAT(Records(r), ElementsAreArray(Concat({"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50"}, c.records)));
    EXPECT_THAT(LogTexts(r.updateLog), ElementsAreArray({std::string(kStartLine), std::string(kAnalysedLine),
                                                         Failed(c.exitStatus)}));
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
    EXPECT_EQ(LoggedLike(r, "updater:# the boot partition is not restored, /volume1/velab@ckup is kept"),
              c.fBrokenBackup);
    if (c.fBrokenBackup) {
        // The mark attests each saved file: with one replaced, the backup is
        // no longer taken for complete, and nothing is removed on its word.
        EXPECT_TRUE(LoggedLike(r, "updater:# no complete backup in /volume1/velab@ckup, nothing restored"));
        EXPECT_EQ(sandbox_.ReadFile("/volume1/velab@ckup/rd.gz"), kOldRamdisk) << "the backup is kept";
        EXPECT_TRUE(sandbox_.ReadFile(std::string(kBootBackup) + "/" + kBootBackupMark).has_value()) << "marked";
    } else {
        EXPECT_EQ(PartitionDifference("/dev/sda4", oldPartition_), "");
        EXPECT_EQ(SavedCopiesDifference(oldPartition_), "") << "the old images stay, unmarked, after the restore";
    }
}

const std::vector<std::string> kBackupFailureRecords = {"P:60", "P:70", "P:30", "P:35", "P:-15"};
// The writer refuses its rows before its first change.
const std::vector<std::string> kWriterRefusalRecords = {"P:60", "P:70", "P:30", "P:35", "P:40",
                                                        "P:45", "P:50", "P:55", "P:80", "P:-19"};

INSTANTIATE_TEST_SUITE_P(
    UpdateRun, EmmcEarlyFailureTest,
    ::testing::Values(EMMC_EARLY_FAILURE{"EmptyFlashDirectory", 18, {"P:-18"}, false},
                      EMMC_EARLY_FAILURE{"RefusedPlan", 19, {"P:60", "P:-19"}, false},
                      EMMC_EARLY_FAILURE{"FailedMtdBackup", 15, kBackupFailureRecords, false},
                      EMMC_EARLY_FAILURE{"WriterRefusesItsRows", 19, kWriterRefusalRecords, false},
                      EMMC_EARLY_FAILURE{"EmptyFlashDirectoryRestoreFails", 18, {"P:-18"}, true},
                      EMMC_EARLY_FAILURE{"RefusedPlanRestoreFails", 19, {"P:60", "P:-19"}, true},
                      EMMC_EARLY_FAILURE{"FailedMtdBackupRestoreFails", 15, kBackupFailureRecords, true}),
    [](const auto &info) { return std::string(info.param.szName); });

// A damaged image is found before the eMMC boot partition is written:
// the partition stays as it was to the last byte, also in a group update,
// which keeps nothing to put it back from, and the user is told which file
// to download again. The ramdisk's line names it as the boot partition does
// ("rd.gz"); the message names the package's file. So is a package that the
// boot partition's install cannot take: the list, the lines of the names
// the images take there, an image with something in it.
enum class EmmcPackage {
    DamagedBootLoader,     // "RedBoot.msys", an image of the flash alone
    DamagedRamdisk,        // under its line as "rd.gz"
    RamdiskLinesDisagree,  // its "rd.bin" line is right, its "rd.gz" line another ramdisk's
    NoList,
    RamdiskOnlyAsRdBin,    // no line of "rd.gz"
    EmptyKernel,           // 0 bytes, and so its line
    EmptyKernelNoList,     // 0 bytes, and no list
    MissingKernel,         // none in the package
    TrailerInALongFirstLine,  // the kernel's line hides a trailer; the ramdisk, damaged, has its line below
};

struct EMMC_DAMAGED_IMAGE {
    const char *szName;
    EmmcPackage package;
    const char *szToldDamaged;  // the file the message names, "": none
    std::vector<std::string> args;
    const char *szLogged = nullptr;  // a line that tells why
};

void PrintTo(const EMMC_DAMAGED_IMAGE &c, std::ostream *os)
{
    *os << c.szName;
}

class EmmcDamagedImageTest : public EmmcUpdateTest, public ::testing::WithParamInterface<EMMC_DAMAGED_IMAGE> {
protected:
    // Lays out the eMMC model with the package the case names.
    void Arrange(EmmcPackage package)
    {
        const auto damaged = [](std::string image) {
            image[image.size() / 2] ^= 0x04;
            return image;
        };
        switch (package) {
        case EmmcPackage::DamagedBootLoader: {
            LayOutEmmc();
            const std::string bootLoader = Image(2 * kBlock + 77, 30);
            AddImage("RedBoot.msys", damaged(bootLoader));
            AddImage("checksum.vela", appliance::BuildChecksumList({{"zImage", kNewKernel},
                                                                    {"rd.gz", kUsbRamdisk},
                                                                    {"RedBoot.msys", bootLoader}}));
            break;
        }
        case EmmcPackage::DamagedRamdisk:
            LayOutEmmc();
            AddImage("rd.bin", damaged(kUsbRamdisk));
            break;
        case EmmcPackage::RamdiskLinesDisagree:
            LayOutEmmc();
            AddImage("checksum.vela", appliance::BuildChecksumList(
                                          {{"zImage", kNewKernel}, {"rd.bin", kUsbRamdisk}, {"rd.gz", kOldRamdisk}}));
            break;
        case EmmcPackage::NoList:
            LayOutEmmc();
            TakeFromPackage("checksum.vela");
            break;
        case EmmcPackage::RamdiskOnlyAsRdBin:
            LayOutEmmc();
            AddImage("checksum.vela",
                     appliance::BuildChecksumList({{"zImage", kNewKernel}, {"rd.bin", kUsbRamdisk}}));
            break;
        case EmmcPackage::EmptyKernel:
            LayOutEmmc(std::string());
            break;
        case EmmcPackage::EmptyKernelNoList:
            LayOutEmmc(std::string());
            TakeFromPackage("checksum.vela");
            break;
        case EmmcPackage::TrailerInALongFirstLine:
            LayOutEmmc();
            AddImage("rd.bin", damaged(kUsbRamdisk));
            AddImage("checksum.vela", ListWithATrailerInALongFirstLine(kNewKernel, kUsbRamdisk));
            break;
        case EmmcPackage::MissingKernel:
            LayOutEmmc();
            TakeFromPackage("zImage");
            break;
        }
    }

    // The package as laid out, without its file name.
    void TakeFromPackage(const std::string &name)
    {
        sandbox_.AddSetupHook([name](appliance::SetupContext &context) {
            if (unlink(context.HostPath(std::string(kPackageDir) + "/" + name).c_str()) != 0) {
                throw std::runtime_error("cannot take " + name + " out of the package");
            }
        });
    }
};

TEST_P(EmmcDamagedImageTest, LeavesTheBootPartitionUntouched)
{
    const EMMC_DAMAGED_IMAGE &c = GetParam();
    Arrange(c.package);
    const FlashSnapshot before = flash_->Dump();
    ASSERT_TRUE(StartAppliance());
    const std::string digest = PartitionDigest("/dev/sda4");
    const std::string volume = VolumeListing();
    RunOptions options;
    options.fWatchPrograms = true;

    const RunResult r = RunUpdater(c.args, options);

    EXPECT_EQ(r.exitStatus, 19) << r.err;
    EXPECT_THAT(Records(r), ElementsAreArray({"A:10", "P:0", "P:-19"}));
    if (*c.szToldDamaged == '\0') {
        EXPECT_EQ(r.message, std::nullopt);
    } else {
        EXPECT_EQ(r.message, "extramsg=\"The update was not started: the file " + std::string(c.szToldDamaged) +
                                 " of the update package is damaged. Download the update package again and try "
                                 "again.\"\n");
    }
    if (c.szLogged != nullptr) {
        EXPECT_TRUE(LoggedLike(r, c.szLogged)) << c.szLogged;
    }
    EXPECT_EQ(PartitionDigest("/dev/sda4"), digest);
    EXPECT_EQ(PartitionDifference("/dev/sda4", oldPartition_), "");
    EXPECT_EQ(VolumeListing(), volume);
    EXPECT_THAT(r.programs, Not(Contains(::testing::StartsWith("/bin/mount"))));
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
}

INSTANTIATE_TEST_SUITE_P(
    UpdateRun, EmmcDamagedImageTest,
    ::testing::Values(
        EMMC_DAMAGED_IMAGE{"BootLoader", EmmcPackage::DamagedBootLoader, "RedBoot.msys", {}},
        EMMC_DAMAGED_IMAGE{"BootLoaderGroupUpdate", EmmcPackage::DamagedBootLoader, "RedBoot.msys", {"-g"}},
        EMMC_DAMAGED_IMAGE{"Ramdisk", EmmcPackage::DamagedRamdisk, "rd.bin", {}},
        EMMC_DAMAGED_IMAGE{"RamdiskGroupUpdate", EmmcPackage::DamagedRamdisk, "rd.bin", {"-g"}},
        EMMC_DAMAGED_IMAGE{"RamdiskLinesDisagree", EmmcPackage::RamdiskLinesDisagree, "checksum.vela", {},
                           kLinesDisagree},
        EMMC_DAMAGED_IMAGE{"RamdiskLinesDisagreeGroupUpdate", EmmcPackage::RamdiskLinesDisagree, "checksum.vela",
                           {"-g"}, kLinesDisagree},
        EMMC_DAMAGED_IMAGE{"NoList", EmmcPackage::NoList, "checksum.vela", {}, kNoKernelLine},
        EMMC_DAMAGED_IMAGE{"RamdiskListedOnlyAsRdBin", EmmcPackage::RamdiskOnlyAsRdBin, "checksum.vela", {},
                           kNoRamdiskLine},
        EMMC_DAMAGED_IMAGE{"EmptyKernel", EmmcPackage::EmptyKernel, "", {}, kEmptyKernel},
        EMMC_DAMAGED_IMAGE{"SmallUpdateWithoutAListEmptyKernel", EmmcPackage::EmptyKernelNoList, "",
                           {"-r", "/volume1"}, kEmptyKernel},
        EMMC_DAMAGED_IMAGE{"TrailerInALongFirstLine", EmmcPackage::TrailerInALongFirstLine, "checksum.vela", {},
                           kNoRamdiskLine},
        EMMC_DAMAGED_IMAGE{"MissingKernel", EmmcPackage::MissingKernel, "", {}, kMissingKernel},
        EMMC_DAMAGED_IMAGE{"MissingKernelGroupUpdate", EmmcPackage::MissingKernel, "", {"-g"}, kMissingKernel}),
    [](const auto &info) { return std::string(info.param.szName); });

// A small update leaves the partition's "checksum.vela" as it is, and the
// eMMC boot partition is still verified against it: only the images
// already installed pass. Others are put back and the run ends with 21
// before the flash.
struct EMMC_SMALL_UPDATE {
    const char *szName;
    bool fInstalledImages;  // the package carries the partition's own images
    int exitStatus;
};

void PrintTo(const EMMC_SMALL_UPDATE &c, std::ostream *os)
{
    *os << c.szName;
}

class EmmcSmallUpdateTest : public EmmcUpdateTest, public ::testing::WithParamInterface<EMMC_SMALL_UPDATE> {};

TEST_P(EmmcSmallUpdateTest, IsVerifiedAgainstTheListItLeavesAsItIs)
{
    const EMMC_SMALL_UPDATE &c = GetParam();
    LayOutEmmc(c.fInstalledImages ? kOldKernel : kNewKernel);
    if (c.fInstalledImages) {
        ReplacePackageFiles({{"rd.bin", kOldRamdisk},
                             {"checksum.vela", appliance::BuildChecksumList(
                                                   {{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}})}});
    }
    const FlashSnapshot before = flash_->Dump();

    const RunResult r = RunUpdater({"-r", "/volume1"});

    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    // Same images and the list untouched, or the old images put back.
    EXPECT_EQ(PartitionDifference("/dev/sda4", oldPartition_), "");
    EXPECT_EQ(SavedCopiesDifference(oldPartition_), "");
    if (c.exitStatus == 0) {
        EXPECT_EQ(Records(r).back(), "R:0");
        return;
    }
    EXPECT_THAT(Records(r), ElementsAreArray({"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:-21"}));
    EXPECT_TRUE(LoggedLike(r, "updater:# failed to verify images"));
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
}

INSTANTIATE_TEST_SUITE_P(UpdateRun, EmmcSmallUpdateTest,
                         ::testing::Values(EMMC_SMALL_UPDATE{"InstalledImages", true, 0},
                                           EMMC_SMALL_UPDATE{"OtherImages", false, 21}),
                         [](const auto &info) { return std::string(info.param.szName); });

// Images installed into the bare mount point would verify and leave the
// partition as it was: without its mount the update stops.
TEST_F(EmmcUpdateTest, NoBootPartitionToMountStopsBeforeTheFlash)
{
    sandbox_.SetEtcDefault("velainfo.conf", std::string(kSettings) + "support_emmc_boot=\"yes\"\n");
    UseFlash(SeededFlash(kBlock));
    AddImage("zImage", kNewKernel);
    AddImage("rd.bin", kUsbRamdisk);
    AddImage("checksum.vela", appliance::BuildChecksumList({{"zImage", kNewKernel}, {"rd.gz", kUsbRamdisk}}));
    LayOut(7000, "kvr_armada", false);
    const FlashSnapshot before = flash_->Dump();

    const RunResult r = RunUpdater({});

    EXPECT_EQ(r.exitStatus, 21) << r.err;
    EXPECT_THAT(Records(r), ElementsAreArray({"A:10", "P:0", "P:-21"}));
    EXPECT_TRUE(LoggedLike(r, "updater:# Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"));
    EXPECT_EQ(ChangingOps(flash_->Log()), 0u);
    EXPECT_EQ(DescribeDifference(before, flash_->Dump()), "");
}

}  // namespace
}  // namespace vela::test
