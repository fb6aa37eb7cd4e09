// Update runs of the real updater killed (SIGKILL, everything they started
// with them, as a power cut would) just as they start one of their
// programs, each followed by a second run of the same package, or of
// another package unpacked into the same directory, on what the first one
// left. The appliance must end with the images of the package run last
// (exit 0) or exactly as it was before the first run (a failure code),
// never a mix; a run that exits 0 leaves the system archive's line in the
// volume's list. A first run killed once it had written everything and
// begun to end its backups may count as finished: the second one may then
// start from what it left.
//
// Each sweep tries a spread of kill points; VELA_FULL_SWEEP=1 tries every
// one (scripts/sweep.sh). Every case is printed with its verdict.
//
// Also what follows a run stopped at a change of its flash writes: a
// package that writes no flash, a group update, and a package directory
// in which the backup could not be ended; and what follows a run killed as
// it wrote the boot partition, its backup on one volume: the package run
// with -v naming another, or as a group update, and backups left pending
// on two volumes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/block_devices.h"
#include "appliance/kernel_flags.h"
#include "appliance/owner_fs.h"
#include "appliance/volumes.h"
#include "e2e/sweep_support.h"
#include "support/files.h"
#include "system/vela_system.h"
#include "updater/flash/flash_fixture.h"

namespace vela::test {
namespace {

using appliance::Ext2Device;
using appliance::FaultKind;
using appliance::RunOptions;
using appliance::Sandbox;
using appliance::Storage;

constexpr uint32_t kBlock = 0x4000;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kZImage = 1;
constexpr const char kVolume[] = "/volume1";
// Sizes of 0 make the post-action move the archive rather than extract it.
constexpr const char kPackageVersion[] =
    "unique=\"kvr_armada\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"1\"\nproductversion=\"6.0\"\n"
    "buildnumber=\"7300\"\nextractsize=\"0\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
    "velahdpackimgextractsize=\"0\"\n";

const std::string kNewBootLoader = Image(2 * kBlock + 77, 11);
const std::string kNewKernel = Image(5 * kBlock + 123, 7);
const std::string kNewRamdisk = Image(3 * kBlock + 45, 8);
const std::string kArchive = Image(200 * 1024 + 17, 9);

// What the MTD model's package moves to the volume: its name in the
// package, its name on the volume (a directory: its one file), its bytes.
struct MOVED_ITEM {
    const char *szName;
    const char *szPlaced;
    std::string content;
};
const MOVED_ITEM kMovedItems[] = {
    {"hda1.tgz", "VelaUpgrade.tar.gz", kArchive},
    {"packages/pkg.spk", "VelaUpgradePackages/pkg.spk", "an add-on package\n"},
    // Named by the package's list.
    {"indexdb.txz", "VelaUpgradeIndexdb.txz", "index db\n"},
    // Not named by it.
    {"velahdpack_img.txz", "VelaUpgradeVelahdpackImg.txz", "hd pack\n"},
};

bool FullSweep()
{
    const char *szFull = getenv("VELA_FULL_SWEEP");
    return szFull != nullptr && *szFull != '\0' && strcmp(szFull, "0") != 0;
}

// The kill points to try out of 1..count: every one in a full sweep, else
// the first, the last, a spread between them and the chosen ones.
std::vector<int> KillPoints(int count, std::vector<int> chosen = {})
{
    std::vector<int> points;
    if (FullSweep()) {
        for (int n = 1; n <= count; ++n) {
            points.push_back(n);
        }
        return points;
    }
    constexpr int kSpread = 4;
    for (int i = 0; i <= kSpread; ++i) {
        chosen.push_back(1 + (count - 1) * i / kSpread);
    }
    for (int n : chosen) {
        if (n >= 1 && n <= count && std::find(points.begin(), points.end(), n) == points.end()) {
            points.push_back(n);
        }
    }
    std::sort(points.begin(), points.end());
    return points;
}

// Numbers (from 1) of the programs whose command line starts with prefix.
std::vector<int> ProgramsStartingWith(const std::vector<std::string> &programs, const std::string &prefix)
{
    std::vector<int> numbers;
    for (size_t i = 0; i < programs.size(); ++i) {
        if (programs[i].starts_with(prefix)) {
            numbers.push_back(int(i) + 1);
        }
    }
    return numbers;
}

enum class Model {
    Emmc,     // eMMC boot partition, then the MTD flash
    UsbBoot,  // the USB boot device's boot partition
    Archive,  // no flash update: the post-action places the system archive
    Mtd,      // the MTD flash, then the post-action places the system archive
    // No flash update on a dual-head model: the post-action copies the
    // recovery patch onto the system partition, which the running system
    // holds mounted as its root. The package places nothing on the volume,
    // whose copies another step makes durable its own way.
    RecoveryPatch,
};

// Where the running system holds the system partition mounted.
constexpr const char kSystemRoot[] = "/sysroot";
const std::string kRecoveryPatch = std::string(kSystemRoot) + "/.vela/patch";

// The files of the recovery-patch model's package, each with its line in
// the package's list: its recovery patch (the updater included, which runs
// from the package).
const Package &RecoveryPatchFiles()
{
    static const Package files = {{"VERSION", kPackageVersion},
                                  {"noflashupdate", ""},
                                  {"zImage", kNewKernel},
                                  {"updater", ReadFile(VELA_UPDATER_PATH)}};
    return files;
}

const std::string &RecoveryPatchModelList()
{
    return SampledList(RecoveryPatchFiles());
}

// The recovery patch on the system partition before any run.
const Files kOldRecoveryPatch = {{"zImage", "kernel of the recovery patch in place\n"},
                                 {"vendor", "vendor of the recovery patch in place\n"}};

// The package unpacked over a killed run of every model with boot images:
// another kernel and ramdisk, and no boot loader and no archive.
const Package kOtherPackage = BootImageFiles(kOtherKernel, kOtherRamdisk);

// Where the package lies.
enum class Medium {
    Root,        // in the appliance's root file system
    ReadOnly,    // in a directory that cannot be written, as on a read-only medium
    OtherOwner,  // on a file system that shows every file under another owner
    Disk,        // on an ext4 disk of its own, the volume on another: for power cuts
    // In a directory of the volume's ext4 disk, reached through a bind
    // mount: one file system on two mounts, between which no rename goes.
    Bound,
};

// Where on the volume a bound package lies.
constexpr const char kBoundPackageDir[] = "@upd@te";

// Whom a file system of another owner shows as every file's owner.
constexpr uid_t kOtherOwner = 1024;

// Where an item the package moves out must stand whole.
enum class Held { Package, Volume, Both };

// What a finished appliance must look like after a run that succeeded.
struct NewState {
    Files partition;
    std::optional<FlashSnapshot> flash;

    bool operator==(const NewState &) const = default;
};

// One emulated appliance for one pair of runs, laid out for its model.
class Scene {
public:
    // A package on a disk of its own holds only what AddPackageFile gives
    // it (the models with a boot partition lay out theirs elsewhere).
    explicit Scene(Model model, Medium medium = Medium::Root) : model_(model), medium_(medium)
    {
        sandbox_.AddStandardDevices();
        if (medium != Medium::Disk) {
            sandbox_.InstallProgram(VELA_UPDATER_PATH, appliance::kUpdaterPath);
        }
        if (medium == Medium::OtherOwner) {
            sandbox_.AddSetupHook([](appliance::SetupContext &context) {
                appliance::ServeUnderOwner(context, kPackageDir, kOtherOwner, kOtherOwner);
            });
        }
        appliance::InstallCksum(sandbox_);
        sandbox_.SetEtcDefault("VERSION", kSystemVersion);
        sandbox_.SetKernelFlag("vela_dyn_module", model == Model::UsbBoot ? "1\n" : "0\n");
        AddPackageFile("VERSION", kPackageVersion);
        appliance::AddModelDisk(storage_, 64 * kMiB,
                                medium == Medium::Disk || medium == Medium::Bound ? appliance::VolumeKind::Ext4
                                                                                  : appliance::VolumeKind::Tmpfs);
        std::string settings = kSettings;
        switch (model) {
        case Model::Emmc:
            settings += "support_emmc_boot=\"yes\"\n";
            LayOutPartition(appliance::kEmmcBootPartition);
            LayOutFlash();
            break;
        case Model::UsbBoot:
            LayOutPartition(appliance::kUsbBootPartition);
            flag_.emplace();
            break;
        case Model::Archive:
            settings += "kestrelbox=\"yes\"\n";
            AddPackageFile("noflashupdate", "");
            AddPackageFile("hda1.tgz", kArchive);
            AddPackageFile("indexdb.txz", "index db\n");
            break;
        case Model::Mtd:
            LayOutFlash();
            AddPackageFile("RedBoot.msys", kNewBootLoader);
            AddPackageFile("zImage", kNewKernel);
            AddPackageFile("rd.bin", kNewRamdisk);
            for (const MOVED_ITEM &item : kMovedItems) {
                AddPackageFile(item.szName, item.content);
            }
            AddPackageFile("checksum.vela",
                           SampledList({{"hda1.tgz", kArchive}, {"indexdb.txz", kMovedItems[2].content}}));
            break;
        case Model::RecoveryPatch:
            settings += "support_dual_head=\"yes\"\n";
            AddPackageFile("noflashupdate", "");
            AddPackageFile("zImage", kNewKernel);
            AddPackageFile("checksum.vela", RecoveryPatchModelList());
            storage_.AddSystemOnDisk("sda1", kSystemVersion, kSettings, 16 * kMiB, kSystemRoot);
            break;
        }
        sandbox_.SetEtcDefault("velainfo.conf", settings);
    }

    bool Start(std::string *pError)
    {
        if (medium_ == Medium::Disk) {
            diskFiles_.emplace_back(std::filesystem::path(appliance::kUpdaterPath).filename(),
                                    ReadFile(VELA_UPDATER_PATH));
            storage_.AddFilledVolume(kPackageDir, 32 * kMiB, diskFiles_, "sdb1");
        }
        if (!storage_.Attach(sandbox_) || (partition_ && !partition_->Attach(sandbox_)) ||
            (flag_ && !flag_->Attach(sandbox_)) || !sandbox_.Start() ||
            (medium_ == Medium::ReadOnly && !MakePackageReadOnly()) ||
            (medium_ == Medium::Bound && !BindPackageFromVolume()) ||
            (model_ == Model::RecoveryPatch && !LayOutOldRecoveryPatch())) {
            *pError = storage_.error() + (partition_ ? partition_->error() : "") + (flag_ ? flag_->error() : "") +
                      sandbox_.error();
            return false;
        }
        if (flash_) {
            before_ = flash_->Dump();
        }
        partitionBefore_ = Partition();
        return true;
    }

    RunResult Run(RunOptions options, const std::vector<std::string> &args = {})
    {
        // Five verifications of a USB boot device wait 5 seconds each.
        options.fNoSleep = true;
        std::vector<std::string> argv = {appliance::kUpdaterPath};
        argv.insert(argv.end(), args.begin(), args.end());
        return sandbox_.Run(argv, options);
    }

    // Another package where the model's was.
    bool Unpack(const Package &files) { return UnpackPackage(sandbox_, kPackageVersion, files); }

    // Before Start().
    void AddPackageFile(const std::string &name, const std::string &content)
    {
        if (medium_ == Medium::Disk) {
            diskFiles_.emplace_back(name, content);
        } else {
            sandbox_.AddFile(std::string(kPackageDir) + "/" + name, content);
        }
    }
    // A data volume beside the model's "/volume1". Before Start().
    void AddVolume(const std::string &path, appliance::VolumeKind kind = appliance::VolumeKind::Tmpfs)
    {
        storage_.AddVolume(path, 16 * kMiB, kind);
    }
    // The items the MTD model's package moves out, for a model whose package
    // carries none of them. Before Start().
    void AddMovedItems()
    {
        for (const MOVED_ITEM &item : kMovedItems) {
            AddPackageFile(item.szName, item.content);
        }
    }

    // Permissions do not stop root: a read-only mount does.
    bool MakePackageReadOnly()
    {
        return sandbox_.RunFunction([] {
                   return mount(kPackageDir, kPackageDir, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                                  mount(nullptr, kPackageDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0
                              ? 0
                              : 1;
               }).exitStatus == 0;
    }

    // A power cut (Medium::Disk, Medium::Bound), once the run is over or was
    // killed. The bind mount goes first and comes back last: while it holds
    // the volume's file system, a mount of the disk again would find that
    // file system as it stands, caches and all.
    bool CutPower(std::string *pError)
    {
        if (medium_ == Medium::Bound && !UnbindPackage()) {
            *pError = "cannot unmount the package's bind mount";
            return false;
        }
        if (!storage_.CutPower(sandbox_)) {
            *pError = storage_.error();
            return false;
        }
        if (medium_ == Medium::Bound && !BindPackageFromVolume()) {
            *pError = "cannot bind the package again";
            return false;
        }
        return true;
    }

    // The recovery patch of before the first run, on the system partition's
    // disk.
    bool LayOutOldRecoveryPatch()
    {
        return sandbox_.RunFunction([] {
                   std::filesystem::create_directories(kRecoveryPatch);
                   for (const auto &[name, content] : kOldRecoveryPatch) {
                       std::ofstream(kRecoveryPatch + "/" + name, std::ios::binary) << content;
                   }
                   sync();
                   return 0;
               }).exitStatus == 0;
    }

    // "" when the system partition holds below ".vela" exactly the
    // package's recovery patch (fNew: its files and the list of their lines
    // of the package's list, byte for byte) or the one of before, whole.
    std::string RecoveryPatchProblem(bool fNew)
    {
        Files expected;
        if (fNew) {
            for (const auto &[name, content] : RecoveryPatchFiles()) {
                expected[name] = content;
            }
        } else {
            expected = kOldRecoveryPatch;
        }
        Files found;
        std::error_code ec;
        const std::string vela = sandbox_.HostPath(std::string(kSystemRoot) + "/.vela");
        for (const auto &entry : std::filesystem::recursive_directory_iterator(vela, ec)) {
            const std::string name = entry.path().string().substr(vela.size() + 1);
            if (name != "patch") {
                found[name.starts_with("patch/") ? name.substr(6) : "../" + name] = ReadFile(entry.path());
            }
        }
        std::string list;
        if (fNew && found.contains("checksum.vela")) {
            list = found["checksum.vela"];
            found.erase("checksum.vela");
        }
        if (found != expected) {
            return std::string(fNew ? "not the package's recovery patch" : "not the recovery patch of before") +
                   ": " + Describe(found);
        }
        if (!fNew) {
            return "";
        }
        // One line of the package's list for each file, and nothing else.
        std::multiset<std::string> lines;
        std::istringstream in(list);
        for (std::string line; std::getline(in, line);) {
            lines.insert(line);
        }
        std::multiset<std::string> wanted;
        std::istringstream package(RecoveryPatchModelList());
        for (std::string line; std::getline(package, line);) {
            CHECKSUM_LINE fields;
            if (VELAChecksumLineParse(line.c_str(), &fields) == 0 && expected.contains(fields.szName)) {
                wanted.insert(line);
            }
        }
        return lines == wanted ? "" : "the recovery patch's list holds " + std::to_string(lines.size()) + " lines";
    }

    // The package as laid out, copied once onto the volume's disk and
    // reached there through a bind mount at its own path.
    bool BindPackageFromVolume()
    {
        return sandbox_.RunFunction([] {
                   const std::string dir = std::string(kVolume) + "/" + kBoundPackageDir;
                   std::error_code ec;
                   if (!std::filesystem::exists(dir)) {
                       std::filesystem::copy(kPackageDir, dir, std::filesystem::copy_options::recursive, ec);
                       sync();
                   }
                   return !ec && mount(dir.c_str(), kPackageDir, nullptr, MS_BIND, nullptr) == 0 ? 0 : 1;
               }).exitStatus == 0;
    }
    // A killed run's programs may still be on their way out, their working
    // directory in the package: the bind mount is busy until they are gone.
    bool UnbindPackage()
    {
        return sandbox_.RunFunction([] {
                   for (int attempt = 0; attempt < 200; ++attempt) {
                       if (umount(kPackageDir) == 0) {
                           return 0;
                       }
                       if (errno != EBUSY) {
                           break;
                       }
                       usleep(10000);
                   }
                   return 1;
               }).exitStatus == 0;
    }

    // Whether every backup that a run on this model makes is marked
    // complete: the flash's and the boot partition's.
    bool BackupsAllMarked() const
    {
        return (!flash_ || sandbox_.ReadFile(kFlashBackupMark)) && (!partition_ || sandbox_.ReadFile(kBootBackupMark));
    }

    // From now on, "as before" is state.
    void SetBefore(const NewState &state)
    {
        if (state.flash) {
            before_ = *state.flash;
        }
        partitionBefore_ = state.partition;
    }

    // The boot partition's files; empty without a boot partition.
    Files Partition()
    {
        if (!partition_) {
            return {};
        }
        return ReadBootPartition(sandbox_, partition_->node());
    }

    // "" when the volume's list has exactly one line, for the placed
    // archive, and it verifies.
    // A run that failed must leave the archive in the package or placed.
    std::string ArchiveLost()
    {
        if (sandbox_.ReadFile(std::string(kPackageDir) + "/hda1.tgz") == kArchive ||
            sandbox_.ReadFile(std::string(kVolume) + "/VelaUpgrade.tar.gz") == kArchive) {
            return "";
        }
        return "the archive is neither in the package nor on the volume";
    }

    std::string ArchiveLineProblem()
    {
        const std::optional<std::string> list = sandbox_.ReadFile(std::string(kVolume) + "/checksum.vela");
        if (!list) {
            return "no list on the volume";
        }
        if (std::count(list->begin(), list->end(), '\n') != 1) {
            return "the list holds " + std::to_string(std::count(list->begin(), list->end(), '\n')) + " lines";
        }
        CHECKSUM_LINE fields;
        if (VELAChecksumLineParse(list->c_str(), &fields) != 0 || strcmp(fields.szName, "VelaUpgrade.tar.gz") != 0) {
            return "the line names another file: " + *list;
        }
        if (sandbox_.ReadFile(std::string(kVolume) + "/VelaUpgrade.tar.gz") != kArchive) {
            return "the placed archive is not the package's";
        }
        const RunResult verified = sandbox_.RunFunction([] { return VELAChecksumFileVerify(kVolume) == 0 ? 0 : 1; });
        return verified.exitStatus == 0 ? "" : "the line does not verify";
    }

    // "" when each item the MTD model's package moves out stands whole
    // where held says, on the volume, in the package or in both, and not in
    // the other place.
    std::string MovedItemsProblem(Held held)
    {
        for (const MOVED_ITEM &item : kMovedItems) {
            const bool fInPackage = InPackage(item);
            const bool fOnVolume = OnVolume(item);
            if (held != Held::Volume && !fInPackage) {
                return std::string(item.szName) + " is not back in the package";
            }
            if (held != Held::Package && !fOnVolume) {
                return std::string(item.szName) + " is not placed on the volume";
            }
            const std::string path = held == Held::Volume ? std::string(kPackageDir) + "/" + item.szName
                                                          : std::string(kVolume) + "/" + item.szPlaced;
            if (held != Held::Both && sandbox_.ReadFile(path).has_value()) {
                return std::string(item.szName) + (held == Held::Volume ? " is still in the package" : " is still on the volume");
            }
        }
        return "";
    }

    // "" when each item the MTD model's package moves out stands whole in
    // the package or on the volume.
    std::string MovedItemLost()
    {
        for (const MOVED_ITEM &item : kMovedItems) {
            if (!InPackage(item) && !OnVolume(item)) {
                return std::string(item.szName) + " is whole neither in the package nor on the volume";
            }
        }
        return "";
    }

    // "" when "m@ved" holds nothing but records: no copy that a stopped run
    // left on its way.
    std::string MovedLeftover()
    {
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(
                 sandbox_.HostPath(std::string(kPackageDir) + "/m@ved"), ec)) {
            const std::string name = entry.path().filename();
            if (name.ends_with(".back") || name.ends_with(".gone")) {
                return "m@ved/" + name + " is left";
            }
        }
        return "";
    }

    // "" when nothing holds the USB boot device any more: the partition is
    // not mounted and the install flag, which counts its holders, was
    // lowered as often as raised.
    std::string BootDeviceProblem()
    {
        const RunResult mounted = sandbox_.RunFunction([] {
            std::ifstream mounts("/proc/self/mounts");
            for (std::string line; std::getline(mounts, line);) {
                if (line.find(" /tmp/bootmnt ") != std::string::npos) {
                    return 1;
                }
            }
            return 0;
        });
        if (mounted.exitStatus != 0) {
            return "the boot partition is still mounted";
        }
        int count = 0;
        for (const std::string &write : flag_->Writes()) {
            count += write == "1" ? 1 : write == "0" ? -1 : 1000;
        }
        return count == 0 ? "" : "the install flag counts " + std::to_string(count) + " holders";
    }

    Sandbox &sandbox() { return sandbox_; }
    NorFlash *flash() { return flash_.get(); }
    const FlashSnapshot &flashBefore() const { return before_; }
    const Files &partitionBefore() const { return partitionBefore_; }

private:
    bool InPackage(const MOVED_ITEM &item) const
    {
        return sandbox_.ReadFile(std::string(kPackageDir) + "/" + item.szName) == item.content;
    }
    bool OnVolume(const MOVED_ITEM &item) const
    {
        return sandbox_.ReadFile(std::string(kVolume) + "/" + item.szPlaced) == item.content;
    }

    void LayOutPartition(const char *szNode)
    {
        partition_.emplace(szNode);
        LayOutBootImages(*partition_, sandbox_, kNewKernel, kNewRamdisk);
    }

    // Every partition holds data of its own, so a byte restored wrong shows.
    void LayOutFlash()
    {
        flash_ = std::make_unique<NorFlash>(SeededFlash(kBlock));
        sandbox_.AddSetupHook(appliance::ServeFlashHook(*flash_));
    }

    Model model_;
    Medium medium_;
    // The package's files on its disk (Medium::Disk).
    Package diskFiles_;
    Sandbox sandbox_;
    Storage storage_;
    std::optional<Ext2Device> partition_;
    std::optional<appliance::InstallFlagRecorder> flag_;
    std::unique_ptr<NorFlash> flash_;
    FlashSnapshot before_;
    Files partitionBefore_;
};

NewState StateOf(Scene &scene)
{
    NewState state;
    state.partition = scene.Partition();
    if (scene.flash() != nullptr) {
        state.flash = scene.flash()->Dump();
    }
    return state;
}

// Another package unpacked over a killed run (Sweep's fresh is then its run
// on the old appliance), and what a run that nothing killed leaves
// (first), with the other package's run over that (overFirst).
struct OTHER_PACKAGE {
    const Package *pFiles = nullptr;
    NewState first;
    NewState overFirst;
};

// A run that left the appliance new or exactly old has ended its backups,
// and any that a killed run left: "" or what is wrong.
std::string BackupLeft(Scene &scene, const RunResult &second)
{
    return BackupPending(scene.sandbox())
               ? "exit " + std::to_string(second.exitStatus) + ", but a backup is still marked complete"
               : "";
}

// "" when the scene ended new (exit 0) or exactly old (a failure code),
// else what is wrong.
std::string Judge(Scene &scene, const RunResult &second, const NewState &fresh, Model model)
{
    const Files partition = scene.Partition();
    if (second.exitStatus != 0 && !FailedCleanly(second)) {
        return "the second run did not end by itself with a result code";
    }
    if (model == Model::Archive) {
        return second.exitStatus == 0 ? scene.ArchiveLineProblem() : scene.ArchiveLost();
    }
    if (model == Model::RecoveryPatch) {
        return scene.RecoveryPatchProblem(second.exitStatus == 0);
    }
    if (second.exitStatus == 0) {
        if (partition != fresh.partition) {
            return "exit 0, but the boot partition holds " + Describe(partition);
        }
        if (model == Model::UsbBoot && !scene.BootDeviceProblem().empty()) {
            return "exit 0, but " + scene.BootDeviceProblem();
        }
        if (fresh.flash && scene.flash()->Dump() != *fresh.flash) {
            return "exit 0, but the flash differs from an update's: " + DescribeDifference(*fresh.flash, scene.flash()->Dump());
        }
        return BackupLeft(scene, second);
    }
    if (partition != scene.partitionBefore()) {
        return "exit " + std::to_string(second.exitStatus) + ", but the boot partition holds " + Describe(partition);
    }
    if (scene.flash() != nullptr && DescribeDifference(scene.flashBefore(), scene.flash()->Dump()) != "") {
        return "exit " + std::to_string(second.exitStatus) +
               ", but the flash is not as before: " + DescribeDifference(scene.flashBefore(), scene.flash()->Dump());
    }
    return BackupLeft(scene, second);
}

// Runs that are never killed, one after the other on one appliance.
struct REFERENCE {
    std::vector<std::string> programs;  // the first run's
    uint32_t cFlashChanges = 0;         // the first run's
    NewState state;                     // what the last run leaves
};

class InterruptedRunTest : public appliance::ApplianceTest {
protected:
    // A run that is never killed: the programs it starts and the state it
    // leaves, which every killed case must reach when its second run
    // succeeds.
    bool Reference(Model model, std::vector<std::string> *pPrograms, NewState *pFresh)
    {
        REFERENCE reference;
        const bool fDone = Reference(model, &reference);
        *pPrograms = reference.programs;
        *pFresh = reference.state;
        return fDone;
    }

    // The packages of `packages` run in turn on one appliance of the model
    // with args: nullptr stands for the model's own package as laid out,
    // any other is unpacked over what was there. Every run must exit 0.
    bool Reference(Model model, REFERENCE *pReference, const std::vector<const Package *> &packages = {nullptr},
                   const std::vector<std::string> &args = {}, Medium medium = Medium::Root)
    {
        Scene scene(model, medium);
        std::string error;
        if (!scene.Start(&error)) {
            ADD_FAILURE() << "cannot build the appliance: " << error;
            return false;
        }
        for (size_t i = 0; i < packages.size(); ++i) {
            if (packages[i] != nullptr && !scene.Unpack(*packages[i])) {
                ADD_FAILURE() << "cannot unpack the package";
                return false;
            }
            RunOptions options;
            options.fWatchPrograms = i == 0;
            const RunResult r = scene.Run(options, args);
            EXPECT_EQ(r.exitStatus, 0) << r.err;
            if (r.exitStatus != 0) {
                return false;
            }
            if (i == 0) {
                pReference->programs = r.programs;
                pReference->cFlashChanges = scene.flash() != nullptr ? scene.flash()->ChangeCount() : 0;
            }
        }
        pReference->state = StateOf(scene);
        return !pReference->programs.empty();
    }

    // Kills a first run at each point, runs the package again or unpacks
    // the other one (prepared by beforeSecond, e.g. with a fault) and
    // judges the end; prints every case and returns the number of wrong
    // ones.
    int Sweep(const char *szName, Model model, const std::vector<int> &points, const std::vector<std::string> &programs,
              const NewState &fresh, const std::function<void(Scene &)> &beforeSecond = nullptr,
              const OTHER_PACKAGE *pOther = nullptr)
    {
        int cWrong = 0;
        for (int n : points) {
            Scene scene(model);
            std::string error;
            if (!scene.Start(&error)) {
                ADD_FAILURE() << "cannot build the appliance: " << error;
                return -1;
            }
            RunOptions first;
            first.killAtProgram = n;
            const RunResult killed = scene.Run(first);
            std::string verdict = killed.killedAtProgram ? "" : "first run not killed";
            // A killed run that had written everything and begun to end
            // its backups may count as finished: the next run may then
            // start from what it left.
            const bool fFirstEnding =
                pOther != nullptr && !scene.BackupsAllMarked() && StateOf(scene) == pOther->first;
            if (pOther != nullptr && verdict.empty() && !scene.Unpack(*pOther->pFiles)) {
                verdict = "the other package could not be unpacked";
            }
            if (beforeSecond) {
                beforeSecond(scene);
            }
            const RunResult second = scene.Run({});
            if (verdict.empty()) {
                verdict = Judge(scene, second, fresh, model);
                if (!verdict.empty() && fFirstEnding) {
                    scene.SetBefore(pOther->first);
                    if (Judge(scene, second, pOther->overFirst, model).empty()) {
                        verdict.clear();
                    }
                }
            }
            if (!verdict.empty()) {
                ++cWrong;
            }
            printf("%s: killed at #%d [%s], second run exit %d: %s\n", szName, n,
                   size_t(n) <= programs.size() ? programs[size_t(n) - 1].c_str() : "?", second.exitStatus,
                   verdict.empty() ? (second.exitStatus == 0 ? "correct (new)" : "correct (old)")
                                   : ("WRONG: " + verdict).c_str());
        }
        printf("%s: %zu cases, %zu correct, %d wrong\n", szName, points.size(), points.size() - size_t(cWrong), cWrong);
        fflush(stdout);
        return cWrong;
    }
};

// Every write of the kernel's partition fails, with every retry.
void FailKernelWrites(Scene &scene)
{
    scene.flash()->ResetLog();
    for (uint32_t call = 1; call <= uint32_t(kWriteAttempts); ++call) {
        scene.flash()->AddFault({.device = kZImage, .op = FlashOp::Write, .call = call, .kind = FaultKind::Errno});
    }
}

TEST_F(InterruptedRunTest, EmmcModelEndsNewOrExactlyOld)
{
    std::vector<std::string> programs;
    NewState fresh;
    ASSERT_TRUE(Reference(Model::Emmc, &programs, &fresh));

    EXPECT_EQ(0, Sweep("eMMC", Model::Emmc, KillPoints(int(programs.size())), programs, fresh));
}

// The second run fails at the flash write, so it must put back what the
// first one left half-written on the boot partition: from the backup the
// first run made, before it wrote anything.
TEST_F(InterruptedRunTest, EmmcModelWhoseSecondRunFailsEndsExactlyOld)
{
    std::vector<std::string> programs;
    NewState fresh;
    ASSERT_TRUE(Reference(Model::Emmc, &programs, &fresh));
    // The kill points of the boot-partition install: up to the unmount
    // that ends it.
    const std::vector<int> unmounts = ProgramsStartingWith(programs, "/bin/umount");
    ASSERT_FALSE(unmounts.empty());

    EXPECT_EQ(0, Sweep("eMMC, second run failing", Model::Emmc, KillPoints(unmounts.front()), programs, fresh,
                       FailKernelWrites));
}

// A run killed while it holds the boot partition leaves it mounted and the
// install flag raised; the next run takes both back and succeeds.
TEST_F(InterruptedRunTest, UsbBootDeviceHeldByAKilledRunIsTakenBackByTheNext)
{
    std::vector<std::string> programs;
    NewState fresh;
    ASSERT_TRUE(Reference(Model::UsbBoot, &programs, &fresh));
    // The partition is held from the first copy of the backup to the end of
    // the verification, whose checksums come last.
    const std::vector<int> copies = ProgramsStartingWith(programs, "/bin/cp");
    const std::vector<int> sums = ProgramsStartingWith(programs, "/usr/bin/cksum");
    ASSERT_FALSE(copies.empty());
    ASSERT_FALSE(sums.empty());

    EXPECT_EQ(0, Sweep("USB boot", Model::UsbBoot, KillPoints(int(programs.size()), {copies.front(), sums.back()}),
                       programs, fresh));
}

// The same points also hold a first run while an updater of another
// package starts beside it: that one must end at once with 24, having
// changed nothing, and the first must end as it would alone. From the same
// point, an updater with a bad option, the user interface's soft check and
// the check of a recovery patch run beside it too: they take no lock and
// end as they would alone, but leave the running update's progress record,
// message and update log alone, and the checks of each leave those of the
// other alone.
//
// The updater of another package, with images and an archive of its own,
// which a second updater runs from.
constexpr const char kOtherPackageDir[] = "/other@te";
constexpr const char kOtherUpdater[] = "/other@te/updater";
constexpr int kBusyExit = 24;
// How long a program beside may take to end.
constexpr int64_t kBesideLimitMs = 5000;

// The programs started beside the held run, one after the other, and the
// status each must end with.
struct BESIDE_PROGRAM {
    const char *szName;
    std::vector<const char *> args;
    int exitStatus;
};

// A recovery patch that verifies, as an update leaves it on the system
// partition.
constexpr const char kPatchRoot[] = "/patchroot";

const BESIDE_PROGRAM kBesidePrograms[] = {
    {"the updater beside", {}, kBusyExit},
    {"the updater beside with a bad option", {"-z"}, 255},
    // The other package carries no language file.
    {"the soft check beside", {"-p"}, 62},
    {"the recovery-patch check beside", {"-a", kPatchRoot}, 0},
};
constexpr size_t kBesideCount = std::size(kBesidePrograms);

const std::vector<std::pair<std::string, std::string>> &OtherPackageFiles()
{
    static const std::vector<std::pair<std::string, std::string>> files = [] {
        const std::string kernel = Image(4 * kBlock + 9, 17);
        const std::string ramdisk = Image(2 * kBlock + 3, 18);
        const std::string archive = Image(100 * 1024, 19);
        // The ramdisk's line names it as the boot partition does.
        const std::string list =
            appliance::BuildChecksumList({{"zImage", kernel}, {"rd.gz", ramdisk}, {"hda1.tgz", archive}});
        return std::vector<std::pair<std::string, std::string>>{{"zImage", kernel},         {"rd.bin", ramdisk},
                                                                {"hda1.tgz", archive},      {"checksum.vela", list},
                                                                {"VERSION", kPackageVersion}};
    }();
    return files;
}

// Of the same kind as the first run's package: beside an archive run, the
// other package places only its archive too.
void AddOtherPackage(Sandbox &sandbox, Model model)
{
    sandbox.InstallProgram(VELA_UPDATER_PATH, kOtherUpdater);
    for (const auto &[name, content] : OtherPackageFiles()) {
        sandbox.AddFile(std::string(kOtherPackageDir) + "/" + name, content);
    }
    if (model == Model::Archive) {
        sandbox.AddFile(std::string(kOtherPackageDir) + "/noflashupdate", "");
    }
    const Package patch = {{"zImage", Image(3 * kBlock + 5, 20)}, {"vendor", "vendor of the patch\n"}};
    const std::string patchDir = std::string(kPatchRoot) + "/.vela/patch";
    for (const auto &[name, content] : patch) {
        sandbox.AddFile(patchDir + "/" + name, content);
    }
    sandbox.AddFile(patchDir + "/checksum.vela", SampledList(patch));
}

// What a program of the other package did beside a first run.
struct BesideRun {
    bool fRan = false;
    bool fTimedOut = false;
    int exitStatus = -1;
    int64_t ms = 0;
    bool fProgressKept = false;
    bool fMessageKept = false;
    bool fLogKept = false;
    uint32_t cFlashChanges = 0;
};

// Runs the other package's updater with args inside the appliance, from
// the tracer that holds the first run at the start of one of its programs.
BesideRun RunBeside(const NorFlash *pFlash, const std::vector<const char *> &args)
{
    BesideRun run;
    run.fRan = true;
    const std::optional<std::string> progress = TryReadFile("/tmp/update.progress");
    const std::optional<std::string> message = TryReadFile("/tmp/update.message");
    const std::optional<std::string> log = TryReadFile("/var/log/velaupdate.log");
    const uint32_t cChanges = pFlash != nullptr ? pFlash->ChangeCount() : 0;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsedMs = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv = {const_cast<char *>(kOtherUpdater)};
        for (const char *szArg : args) {
            argv.push_back(const_cast<char *>(szArg));
        }
        argv.push_back(nullptr);
        execve(kOtherUpdater, argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        if (elapsedMs() > kBesideLimitMs) {
            run.fTimedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    run.ms = elapsedMs();
    run.exitStatus = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.fProgressKept = TryReadFile("/tmp/update.progress") == progress;
    run.fMessageKept = TryReadFile("/tmp/update.message") == message;
    run.fLogKept = TryReadFile("/var/log/velaupdate.log") == log;
    run.cFlashChanges = pFlash != nullptr ? pFlash->ChangeCount() - cChanges : 0;
    return run;
}

// "" when the program beside ended as it must, in time, and wrote nothing
// of the running update's.
std::string JudgeBesideProgram(const BESIDE_PROGRAM &program, const BesideRun &run)
{
    const std::string name = program.szName;
    if (!run.fRan) {
        return name + " did not run";
    }
    if (run.fTimedOut || run.exitStatus != program.exitStatus || run.ms > kBesideLimitMs) {
        return name + " ended with " + std::to_string(run.exitStatus) + " after " + std::to_string(run.ms) + " ms";
    }
    if (!run.fProgressKept || !run.fMessageKept || !run.fLogKept || run.cFlashChanges != 0) {
        return name + " wrote the progress record, the message, the update log or the flash";
    }
    return "";
}

// "" when the updater beside gave up at once, said why and changed nothing,
// and the programs beside it left the running update alone.
std::string JudgeBeside(const std::array<BesideRun, kBesideCount> &runs, Scene &scene, const RunResult &first)
{
    for (size_t i = 0; i < kBesideCount; ++i) {
        if (std::string verdict = JudgeBesideProgram(kBesidePrograms[i], runs[i]); !verdict.empty()) {
            return verdict;
        }
    }
    for (const std::string &record : first.ProgressRecords()) {
        if (record.size() > 2 && record[2] == '-') {
            return "the progress record showed a failure: " + record;
        }
    }
    const std::vector<std::string> messages = first.SyslogMessages();
    if (std::none_of(messages.begin(), messages.end(), [](const std::string &m) {
            return MatchesPattern(m, "updater:# another updater is running (lock /run/velaupdate.lock is held): "
                                     "nothing was done");
        })) {
        return "the updater beside did not say why it ended";
    }
    for (const auto &[name, content] : OtherPackageFiles()) {
        if (scene.sandbox().ReadFile(std::string(kOtherPackageDir) + "/" + name) != content) {
            return "the updater beside changed its package's " + name;
        }
    }
    if (scene.sandbox().ReadFile(std::string(kOtherPackageDir) + "/b@ckup/mtd_zImage").has_value()) {
        return "the updater beside backed the flash up";
    }
    // The first package's archive is only ever moved.
    if (scene.sandbox().ReadFile(std::string(kVolume) + "/VelaUpgrade.tar").has_value()) {
        return "the updater beside extracted its archive on the volume";
    }
    return "";
}

// Holds a first run at each point while the other package's updater
// runs beside it, and judges both; prints every case and returns the
// number of wrong ones.
int SweepBeside(const char *szName, Model model, const std::vector<int> &points,
                const std::vector<std::string> &programs, const NewState &fresh)
{
    int cWrong = 0;
    for (int n : points) {
        Scene scene(model);
        AddOtherPackage(scene.sandbox(), model);
        std::string error;
        if (!scene.Start(&error)) {
            ADD_FAILURE() << "cannot build the appliance: " << error;
            return -1;
        }
        Shared<std::array<BesideRun, kBesideCount>> beside;
        RunOptions first;
        first.onProgram = [&beside, n, pFlash = scene.flash()](int started, const std::string &) {
            if (started == n) {
                for (size_t i = 0; i < kBesideCount; ++i) {
                    (*beside)[i] = RunBeside(pFlash, kBesidePrograms[i].args);
                }
            }
        };
        const RunResult r = scene.Run(first);
        std::string verdict = r.exitStatus != 0 ? "the first run ended with " + std::to_string(r.exitStatus)
                                                : Judge(scene, r, fresh, model);
        if (verdict.empty()) {
            verdict = JudgeBeside(*beside, scene, r);
        }
        if (!verdict.empty()) {
            ++cWrong;
        }
        printf("%s: beside #%d [%s]: %s\n", szName, n,
               size_t(n) <= programs.size() ? programs[size_t(n) - 1].c_str() : "?",
               verdict.empty() ? "correct" : ("WRONG: " + verdict).c_str());
    }
    printf("%s: %zu cases, %zu correct, %d wrong\n", szName, points.size(), points.size() - size_t(cWrong), cWrong);
    fflush(stdout);
    return cWrong;
}

// Where an updater of another package starts beside the first run: while
// the first checks the package's images, backs up the boot partition and
// the flash, writes the boot partition, is about to write the flash,
// verifies, places the recovery patch or the archive (besides a spread of
// other points).
struct BESIDE_CASE {
    const char *szName;
    Model model;
    std::vector<std::string> holdAt;  // the first program of each prefix
};

void PrintTo(const BESIDE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

const BESIDE_CASE kBesideCases[] = {
    {"EmmcModel",
     Model::Emmc,
     {"/bin/cp -f -- /tmp/bootmnt/zImage", "/bin/cp -f -- zImage", "/bin/cp -f -- rd.bin", "/bin/dd if=/dev/mtd1",
      "/usr/bin/cksum -o 3 /upd@te/zImage", "/bin/mount -- /dev/sda1"}},
    {"UsbBootDevice",
     Model::UsbBoot,
     {"/usr/bin/cksum -o 3 /upd@te/zImage", "/bin/cp -f -- /tmp/bootmnt/zImage", "/bin/cp -f -- rd.bin",
      "/usr/bin/cksum -o 3 /tmp/bootmnt/zImage", "/bin/mount -- /dev/sda1"}},
    {"Archive", Model::Archive, {"/bin/cp -a -- /upd@te/hda1.tgz"}},
};

class InterruptedRunBesideTest : public InterruptedRunTest, public ::testing::WithParamInterface<BESIDE_CASE> {};

TEST_P(InterruptedRunBesideTest, UpdaterBesideEndsAtOnceAndChangesNothing)
{
    const BESIDE_CASE &c = GetParam();
    std::vector<std::string> programs;
    NewState fresh;
    ASSERT_TRUE(Reference(c.model, &programs, &fresh));
    std::vector<int> chosen;
    for (const std::string &prefix : c.holdAt) {
        const std::vector<int> found = ProgramsStartingWith(programs, prefix);
        ASSERT_FALSE(found.empty()) << prefix;
        chosen.push_back(found.front());
    }

    EXPECT_EQ(0, SweepBeside((std::string(c.szName) + ", updater beside").c_str(), c.model,
                             KillPoints(int(programs.size()), chosen), programs, fresh));
}

INSTANTIATE_TEST_SUITE_P(Beside, InterruptedRunBesideTest, ::testing::ValuesIn(kBesideCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST_F(InterruptedRunTest, ArchiveLineIsThereWheneverARunEndsWell)
{
    std::vector<std::string> programs;
    NewState fresh;
    ASSERT_TRUE(Reference(Model::Archive, &programs, &fresh));
    // Around the move: the archive's checksum, its copy to the volume and
    // what follows.
    const std::vector<int> moves = ProgramsStartingWith(programs, "/bin/cp -a -- /upd@te/hda1.tgz");
    ASSERT_EQ(moves.size(), 1u);
    const int move = moves.front();

    EXPECT_EQ(0, Sweep("archive", Model::Archive, KillPoints(int(programs.size()), {move - 1, move, move + 1}),
                       programs, fresh));
}

// A power cut on the model whose run fails without its recovery patch,
// with the system partition held mounted by the running system, so that
// only what the run itself made durable is on its disk: right after a run
// that ended well the partition holds the package's recovery patch
// complete; cut off at a program of the copy or of what follows it, the
// next run ends with the package's patch complete or, when it cannot copy
// it (a list without a line for one of its files), fails with the one of
// before whole.
TEST_F(InterruptedRunTest, RecoveryPatchIsWholeThroughAPowerCut)
{
    std::vector<std::string> programs;
    NewState fresh;
    ASSERT_TRUE(Reference(Model::RecoveryPatch, &programs, &fresh));
    // The first and the last file (the updater, the largest), the list and
    // the unmount after it, and the end of the set-aside; a failing next
    // run where the stopped one still held the recovery patch of before
    // aside.
    const std::vector<int> mounts = ProgramsStartingWith(programs, "/bin/mount -- /dev/sda1 /tmpRoot");
    const std::vector<int> files = ProgramsStartingWith(programs, "/bin/cp -f -- ");
    const std::vector<int> list = ProgramsStartingWith(programs, "/bin/cp -af -- ");
    const std::vector<int> drops = ProgramsStartingWith(programs, "/bin/rm -rf -- /tmpRoot/.vela/patch.old");
    ASSERT_FALSE(mounts.empty() || files.empty() || list.empty() || drops.empty());
    std::vector<std::pair<int, bool>> points = {{0, false},           {files.front(), false},
                                                {files.back(), false}, {list.front(), false},
                                                {drops.front(), false}, {files.back(), true},
                                                {list.front() + 1, true}};
    if (FullSweep()) {
        points = {{0, false}};
        for (int n = mounts.front(); n <= int(programs.size()); ++n) {
            points.emplace_back(n, false);
            if (n < drops.front()) {
                points.emplace_back(n, true);
            }
        }
    }
    Package unlisted = RecoveryPatchFiles();
    std::erase_if(unlisted, [](const auto &file) { return file.first == "zImage"; });
    const std::string &listWithoutKernel = SampledList(unlisted);
    int cWrong = 0;
    for (const auto &[n, fSecondFails] : points) {
        Scene scene(Model::RecoveryPatch);
        std::string error;
        ASSERT_TRUE(scene.Start(&error)) << "cannot build the appliance: " << error;
        RunOptions first;
        first.killAtProgram = n;
        const RunResult stopped = scene.Run(first);
        std::string verdict = n > 0 ? (stopped.killedAtProgram ? "" : "first run not killed")
                                    : (stopped.exitStatus == 0 ? "" : "first run ended with " +
                                                                          std::to_string(stopped.exitStatus));
        ASSERT_TRUE(scene.CutPower(&error)) << error;
        if (verdict.empty() && n == 0) {
            verdict = scene.RecoveryPatchProblem(true);
        }
        if (fSecondFails && scene.sandbox()
                                .RunFunction([&listWithoutKernel] {
                                    std::ofstream list(std::string(kPackageDir) + "/checksum.vela",
                                                       std::ios::binary | std::ios::trunc);
                                    return (list << listWithoutKernel).flush() ? 0 : 1;
                                })
                                .exitStatus != 0) {
            verdict = "the package's list could not be rewritten";
        }
        const RunResult second = scene.Run({});
        ASSERT_TRUE(scene.CutPower(&error)) << error;
        if (verdict.empty() && fSecondFails && second.exitStatus == 0) {
            verdict = "the next run ended 0 without its recovery patch";
        }
        if (verdict.empty()) {
            verdict = Judge(scene, second, fresh, Model::RecoveryPatch);
        }
        if (!verdict.empty()) {
            ++cWrong;
        }
        printf("recovery patch power cut: %s, next run%s exit %d: %s\n",
               n == 0 ? "after the run"
                      : ("killed at #" + std::to_string(n) + " [" + programs[size_t(n) - 1] + "]").c_str(),
               fSecondFails ? " without a line for zImage" : "", second.exitStatus,
               verdict.empty() ? "correct" : ("WRONG: " + verdict).c_str());
    }
    printf("recovery patch power cut: %zu cases, %zu correct, %d wrong\n", points.size(),
           points.size() - size_t(cWrong), cWrong);
    fflush(stdout);
    EXPECT_EQ(cWrong, 0);
}

// The programs worth a kill besides the spread: the first and the last copy
// of each backup, the first program once the flash is written (its copies
// come just before its first change), and around the archive's move.
std::vector<int> NotablePrograms(const std::vector<std::string> &programs)
{
    std::vector<int> chosen;
    for (const char *szCopy : {"/bin/dd", "/bin/cp"}) {
        const std::vector<int> copies = ProgramsStartingWith(programs, szCopy);
        if (!copies.empty()) {
            chosen.insert(chosen.end(), {copies.front(), copies.back()});
        }
    }
    if (const std::vector<int> flashCopies = ProgramsStartingWith(programs, "/bin/dd"); !flashCopies.empty()) {
        chosen.push_back(flashCopies.back() + 1);
    }
    for (int move : ProgramsStartingWith(programs, "/bin/cp -a -- /upd@te/hda1.tgz")) {
        chosen.insert(chosen.end(), {move - 1, move, move + 1});
    }
    return chosen;
}

struct OTHER_SWEEP {
    const char *szName;  // of the test and of the sweep
    Model model;
    bool fSecondRunFails;  // at every write of the kernel's partition
};

void PrintTo(const OTHER_SWEEP &c, std::ostream *os)
{
    *os << c.szName;
}

class KilledThenOtherPackageTest : public InterruptedRunTest, public ::testing::WithParamInterface<OTHER_SWEEP> {};

// The package unpacked after a killed run goes on from the backup that run
// left, whatever it was doing: placing its archive, or about to write its
// final record (the last program it starts).
TEST_P(KilledThenOtherPackageTest, EndsWithItsImagesOrAllAsBefore)
{
    const OTHER_SWEEP &c = GetParam();
    REFERENCE first;
    REFERENCE fresh;
    REFERENCE overFirst;
    ASSERT_TRUE(Reference(c.model, &first));
    ASSERT_TRUE(Reference(c.model, &fresh, {&kOtherPackage}));
    ASSERT_TRUE(Reference(c.model, &overFirst, {nullptr, &kOtherPackage}));
    const OTHER_PACKAGE other = {&kOtherPackage, first.state, overFirst.state};
    const std::vector<int> points = KillPoints(int(first.programs.size()), NotablePrograms(first.programs));

    EXPECT_EQ(0, Sweep(c.szName, c.model, points, first.programs, fresh.state,
                       c.fSecondRunFails ? FailKernelWrites : nullptr, &other));
}

INSTANTIATE_TEST_SUITE_P(Sweep, KilledThenOtherPackageTest,
                         ::testing::Values(OTHER_SWEEP{"MtdKilledThenOtherPackage", Model::Mtd, false},
                                           OTHER_SWEEP{"MtdKilledThenOtherPackageWriteFails", Model::Mtd, true},
                                           OTHER_SWEEP{"EmmcKilledThenOtherPackage", Model::Emmc, false},
                                           OTHER_SWEEP{"EmmcKilledThenOtherPackageWriteFails", Model::Emmc, true},
                                           OTHER_SWEEP{"UsbBootKilledThenOtherPackage", Model::UsbBoot, false}),
                         [](const auto &info) { return std::string(info.param.szName); });

// A run killed as it copies the ramdisk onto the boot partition leaves its
// backup pending on "/volume1". The same package run again with -v naming
// another volume, or as a group update (whose volume on an eMMC model is
// "/tmp"), must find it there: failing after it wrote the boot partition,
// it ends with the appliance as before the killed run; ending 0, it leaves
// nothing pending anywhere, and a failing run on "/volume1" after it puts
// back the images it replaced, never those of before the killed run.
constexpr const char kOtherVolume[] = "/volume2";
const std::string kOtherVolumeBootMark = std::string(kOtherVolume) + "/velab@ckup/.package";

struct OTHER_VOLUME_CASE {
    const char *szName;
    Model model;
    std::vector<std::string> secondArgs;
    bool fSecondRunFails;
};

void PrintTo(const OTHER_VOLUME_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

// The package of the USB boot device's cases carries a system archive that
// is no xz stream: moved, it is placed; extracted (-x), the post-action
// fails after the boot partition was written, where an eMMC model's run
// fails at a write of its flash.
const Package kUsbBootPackageWithBrokenArchive = [] {
    Package files = BootImageFiles(kNewKernel, kNewRamdisk);
    files.emplace_back("hda1.tgz", "not an archive\n");
    return files;
}();

void LayOutOtherVolume(Scene &scene, Model model, appliance::VolumeKind kind = appliance::VolumeKind::Tmpfs)
{
    scene.AddVolume(kOtherVolume, kind);
    if (model == Model::UsbBoot) {
        scene.AddPackageFile("hda1.tgz", "not an archive\n");
    }
}

// The program that copies the ramdisk onto the boot partition in a run
// with args, and what a run of the package leaves, on a scene laid out by
// LayOutOtherVolume; 0 when there is no such program.
int RamdiskCopy(Model model, const std::vector<std::string> &args, appliance::VolumeKind kind,
                NewState *pFresh = nullptr)
{
    Scene reference(model);
    LayOutOtherVolume(reference, model, kind);
    std::string error;
    if (!reference.Start(&error)) {
        ADD_FAILURE() << error;
        return 0;
    }
    RunOptions watched;
    watched.fWatchPrograms = true;
    const RunResult clean = reference.Run(watched, args);
    EXPECT_EQ(clean.exitStatus, 0) << clean.err;
    if (pFresh != nullptr) {
        *pFresh = StateOf(reference);
    }
    const std::vector<int> copies = ProgramsStartingWith(clean.programs, "/bin/cp -f -- rd.bin /tmp/bootmnt/");
    EXPECT_EQ(copies.size(), 1u);
    return clean.exitStatus == 0 && copies.size() == 1 ? copies.front() : 0;
}

// args for a run that is to fail once it wrote the boot partition.
std::vector<std::string> Failing(Scene &scene, Model model, std::vector<std::string> args)
{
    if (model == Model::UsbBoot) {
        args.push_back("-x");
    } else {
        FailKernelWrites(scene);
    }
    return args;
}

// "" when no backup is marked complete on either volume or in the package.
std::string Pending(Scene &scene)
{
    return BackupPending(scene.sandbox()) || scene.sandbox().ReadFile(kOtherVolumeBootMark).has_value()
               ? "a backup is still marked complete"
               : "";
}

class KilledThenOtherVolumeTest : public InterruptedRunTest,
                                  public ::testing::WithParamInterface<OTHER_VOLUME_CASE> {};

TEST_P(KilledThenOtherVolumeTest, FindsTheBackupOnTheFirstVolume)
{
    const OTHER_VOLUME_CASE &c = GetParam();
    NewState fresh;
    const int ramdiskCopy = RamdiskCopy(c.model, {}, appliance::VolumeKind::Tmpfs, &fresh);
    ASSERT_GT(ramdiskCopy, 0);
    Scene scene(c.model);
    LayOutOtherVolume(scene, c.model);
    std::string error;
    ASSERT_TRUE(scene.Start(&error)) << error;
    RunOptions killed;
    killed.killAtProgram = ramdiskCopy;
    ASSERT_TRUE(scene.Run(killed).killedAtProgram);
    ASSERT_TRUE(scene.sandbox().ReadFile(kBootBackupMark).has_value());
    ASSERT_NE(scene.Partition(), scene.partitionBefore()) << "the kernel was copied before the kill";

    const RunResult second =
        scene.Run({}, c.fSecondRunFails ? Failing(scene, c.model, c.secondArgs) : c.secondArgs);
    if (scene.flash() != nullptr) {
        scene.flash()->ClearFaults();
    }

    EXPECT_EQ(second.exitStatus != 0, c.fSecondRunFails) << second.err;
    EXPECT_EQ(Judge(scene, second, fresh, c.model), "");
    EXPECT_EQ(Pending(scene), "");
    if (c.fSecondRunFails) {
        return;
    }
    scene.SetBefore(StateOf(scene));
    // Unpacked afresh: the run that finished moved the archive out.
    ASSERT_TRUE(scene.Unpack(c.model == Model::UsbBoot ? kUsbBootPackageWithBrokenArchive
                                                       : BootImageFiles(kNewKernel, kNewRamdisk)));

    const RunResult third = scene.Run({}, Failing(scene, c.model, {}));

    EXPECT_TRUE(FailedCleanly(third)) << third.exitStatus << ": " << third.err;
    EXPECT_EQ(Judge(scene, third, fresh, c.model), "");
    EXPECT_EQ(Pending(scene), "");
}

INSTANTIATE_TEST_SUITE_P(
    PendingBackup, KilledThenOtherVolumeTest,
    ::testing::Values(OTHER_VOLUME_CASE{"EmmcOtherVolumeWriteFails", Model::Emmc, {"-v", kOtherVolume}, true},
                      OTHER_VOLUME_CASE{"EmmcOtherVolumeThenFirstVolumeWriteFails", Model::Emmc,
                                        {"-v", kOtherVolume}, false},
                      OTHER_VOLUME_CASE{"EmmcGroupUpdateThenWriteFails", Model::Emmc, {"-g"}, false},
                      OTHER_VOLUME_CASE{"UsbBootOtherVolumeFails", Model::UsbBoot, {"-v", kOtherVolume}, true},
                      OTHER_VOLUME_CASE{"UsbBootOtherVolumeThenFirstVolumeFails", Model::UsbBoot,
                                        {"-v", kOtherVolume}, false}),
    [](const auto &info) { return std::string(info.param.szName); });

// A volume that is not mounted hides the backup a killed run left there:
// a run killed later leaves a second one, of the boot partition as the
// first left it. Once both volumes are back, no mark tells which holds the
// images of before: the next run refuses with 15 before any change, names
// both and leaves them as they are.
TEST_F(InterruptedRunTest, BootBackupsPendingOnTwoVolumesAreRefused)
{
    const std::vector<std::string> onOtherVolume = {"-v", kOtherVolume};
    const int firstCopy = RamdiskCopy(Model::Emmc, onOtherVolume, appliance::VolumeKind::Ext4);
    const int secondCopy = RamdiskCopy(Model::Emmc, {}, appliance::VolumeKind::Ext4);
    ASSERT_GT(firstCopy, 0);
    ASSERT_GT(secondCopy, 0);
    Scene scene(Model::Emmc);
    LayOutOtherVolume(scene, Model::Emmc, appliance::VolumeKind::Ext4);
    std::string error;
    ASSERT_TRUE(scene.Start(&error)) << error;
    RunOptions killed;
    killed.killAtProgram = firstCopy;
    ASSERT_TRUE(scene.Run(killed, onOtherVolume).killedAtProgram);
    ASSERT_EQ(scene.sandbox().RunFunction([] { return umount(kOtherVolume); }).exitStatus, 0);
    killed.killAtProgram = secondCopy;
    ASSERT_TRUE(scene.Run(killed).killedAtProgram);
    const RunResult mounted = scene.sandbox().RunFunction(
        [] { return mount((std::string("/dev") + kOtherVolume).c_str(), kOtherVolume, "ext4", 0, nullptr); });
    ASSERT_EQ(mounted.exitStatus, 0) << mounted.err;
    ASSERT_TRUE(scene.sandbox().ReadFile(kBootBackupMark).has_value());
    ASSERT_TRUE(scene.sandbox().ReadFile(kOtherVolumeBootMark).has_value());
    const Files left = scene.Partition();
    scene.flash()->ResetLog();

    const RunResult r = scene.Run({});

    EXPECT_EQ(r.exitStatus, 15) << r.err;
    EXPECT_EQ(r.ProgressRecords().back().substr(0, 6), "P:-15:");
    EXPECT_EQ(r.message, "extramsg=\"The update was not started: interrupted updates left saved boot images in more "
                         "than one place (/volume1/velab@ckup, /volume2/velab@ckup), and which of them to put back "
                         "cannot be told. Keep them as they are and contact technical support.\"\n");
    EXPECT_TRUE(scene.Partition() == left) << Describe(scene.Partition());
    EXPECT_EQ(FlashApplianceTest::ChangingOps(scene.flash()->Log()), 0u);
    EXPECT_TRUE(scene.sandbox().ReadFile(kBootBackupMark).has_value());
    EXPECT_TRUE(scene.sandbox().ReadFile(kOtherVolumeBootMark).has_value());
}

// Which run of the three is killed, at each program of its own.
enum class Killed { None, First, Failing };

struct GIVE_BACK_SWEEP {
    const char *szName;  // of the test and of the sweep
    Killed killed;
    Medium medium = Medium::Root;
};

void PrintTo(const GIVE_BACK_SWEEP &c, std::ostream *os)
{
    *os << c.szName;
}

class FailingRunGivesBackTest : public InterruptedRunTest, public ::testing::WithParamInterface<GIVE_BACK_SWEEP> {
protected:
    // The programs of the failing run after a run that finished.
    bool FailingRunPrograms(Medium medium, std::vector<std::string> *pPrograms)
    {
        Scene scene(Model::Mtd, medium);
        std::string error;
        if (!scene.Start(&error)) {
            ADD_FAILURE() << "cannot build the appliance: " << error;
            return false;
        }
        const RunResult first = scene.Run({});
        FailKernelWrites(scene);
        RunOptions watched;
        watched.fWatchPrograms = true;
        const RunResult failed = scene.Run(watched);
        EXPECT_EQ(first.exitStatus, 0) << first.err;
        EXPECT_TRUE(FailedCleanly(failed)) << failed.exitStatus;
        *pPrograms = failed.programs;
        return first.exitStatus == 0 && FailedCleanly(failed);
    }
};

// What only the package holds, after a run of it that finished or was
// killed at a program: the same package run again fails at every write of
// the kernel's partition and rolls back, giving back into the package what
// a run of it moved to the volume ("packages" and a side archive that its
// list does not name included); run once more, it places every item and
// ends with its images, and no copy that a run left on its way stays in
// "m@ved". Also with the package on a file system that shows its files
// under another owner, after a run that finished and after one killed at
// a program (its flash backup marked complete there is taken over, never
// called another's), and with the failing run killed as it gives an item
// back.
TEST_P(FailingRunGivesBackTest, TheRunAfterItPlacesEveryItem)
{
    const GIVE_BACK_SWEEP &c = GetParam();
    REFERENCE reference;
    ASSERT_TRUE(Reference(Model::Mtd, &reference, {nullptr}, {}, c.medium));
    std::vector<std::string> programs = reference.programs;
    std::vector<int> points = {0};
    if (c.killed == Killed::First) {
        std::vector<int> chosen = NotablePrograms(reference.programs);
        // The steps of the moves across file systems: each item's copy, and
        // the removal of the package's tree once put aside.
        for (const char *szStep : {"/bin/cp -a -- /upd@te/", "/bin/rm -rf -- /upd@te/m@ved/"}) {
            for (int move : ProgramsStartingWith(reference.programs, szStep)) {
                chosen.insert(chosen.end(), {move, move + 1});
            }
        }
        points = KillPoints(int(reference.programs.size()), chosen);
    }
    if (c.killed == Killed::Failing) {
        ASSERT_TRUE(FailingRunPrograms(c.medium, &programs));
        // Each copy back into the package across file systems, and the sync
        // that follows it.
        std::vector<int> chosen;
        for (int copy : ProgramsStartingWith(programs, "/bin/cp -a -- /volume1/")) {
            chosen.insert(chosen.end(), {copy, copy + 1});
        }
        ASSERT_FALSE(chosen.empty());
        points = FullSweep() ? KillPoints(int(programs.size())) : chosen;
    }
    int cWrong = 0;
    for (int n : points) {
        Scene scene(Model::Mtd, c.medium);
        std::string error;
        ASSERT_TRUE(scene.Start(&error)) << "cannot build the appliance: " << error;
        RunOptions first;
        first.killAtProgram = c.killed == Killed::First ? n : 0;
        const RunResult stopped = scene.Run(first);
        std::string verdict = first.killAtProgram > 0
                                  ? (stopped.killedAtProgram ? "" : "first run not killed")
                                  : (stopped.exitStatus == 0 ? "" : "first run ended with " +
                                                                        std::to_string(stopped.exitStatus));
        // What the first run recorded shows another owner, as the disk or
        // share shows every file.
        struct stat record = {};
        if (verdict.empty() && c.medium == Medium::OtherOwner && first.killAtProgram == 0 &&
            (stat(scene.sandbox().HostPath(std::string(kPackageDir) + "/m@ved/hda1.tgz").c_str(), &record) != 0 ||
             record.st_uid != kOtherOwner)) {
            verdict = "the package's file system does not show its records under another owner";
        }
        FailKernelWrites(scene);
        RunOptions failing;
        failing.killAtProgram = c.killed == Killed::Failing ? n : 0;
        const RunResult failed = scene.Run(failing);
        scene.flash()->ClearFaults();
        if (verdict.empty() && failing.killAtProgram > 0 && !failed.killedAtProgram) {
            verdict = "the failing run was not killed";
        }
        if (verdict.empty() && failing.killAtProgram == 0 && !FailedCleanly(failed)) {
            verdict = "the failing run ended with " + std::to_string(failed.exitStatus);
        }
        if (verdict.empty() && failing.killAtProgram == 0) {
            verdict = scene.MovedItemsProblem(Held::Package);
        }
        const RunResult again = scene.Run({});
        if (verdict.empty() && again.exitStatus != 0) {
            verdict = "the run after it ended with " + std::to_string(again.exitStatus);
        }
        if (verdict.empty() && scene.flash()->Dump() != *reference.state.flash) {
            verdict = "the flash differs from an update's: " +
                      DescribeDifference(*reference.state.flash, scene.flash()->Dump());
        }
        for (const std::string &problem : {scene.MovedItemsProblem(Held::Volume), scene.ArchiveLineProblem(),
                                           BackupLeft(scene, again), scene.MovedLeftover()}) {
            if (verdict.empty()) {
                verdict = problem;
            }
        }
        if (!verdict.empty()) {
            ++cWrong;
        }
        const std::string stop =
            n == 0 ? std::string("first run finished")
                   : std::string(c.killed == Killed::First ? "first run" : "failing run") + " killed at #" +
                         std::to_string(n) + " [" + (size_t(n) <= programs.size() ? programs[size_t(n) - 1] : "?") +
                         "]";
        printf("%s: %s, failing run exit %d, next run exit %d: %s\n", c.szName, stop.c_str(), failed.exitStatus,
               again.exitStatus, verdict.empty() ? "correct" : ("WRONG: " + verdict).c_str());
    }
    printf("%s: %zu cases, %zu correct, %d wrong\n", c.szName, points.size(), points.size() - size_t(cWrong), cWrong);
    fflush(stdout);
    EXPECT_EQ(cWrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, FailingRunGivesBackTest,
    ::testing::Values(GIVE_BACK_SWEEP{"MtdFinishedThenWriteFailsThenAgain", Killed::None},
                      GIVE_BACK_SWEEP{"MtdKilledThenWriteFailsThenAgain", Killed::First},
                      GIVE_BACK_SWEEP{"MtdFinishedThenGiveBackKilledThenAgain", Killed::Failing},
                      GIVE_BACK_SWEEP{"MtdUnderAnotherOwnerFinishedThenWriteFailsThenAgain", Killed::None,
                                      Medium::OtherOwner},
                      GIVE_BACK_SWEEP{"MtdUnderAnotherOwnerKilledThenWriteFailsThenAgain", Killed::First,
                                      Medium::OtherOwner}),
    [](const auto &info) { return std::string(info.param.szName); });

struct READ_ONLY_CASE {
    const char *szName;
    Model model;
    bool fNoFlashUpdate;  // the package leaves the flash alone
};

void PrintTo(const READ_ONLY_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class ReadOnlyPackageTest : public InterruptedRunTest, public ::testing::WithParamInterface<READ_ONLY_CASE> {};

// A package directory that cannot be written keeps no record of a move:
// each item is copied to the volume instead, the package keeping its own,
// so the run places everything, the system archive included, and the
// package placed again the same way.
TEST_P(ReadOnlyPackageTest, EveryItemIsCopiedToTheVolume)
{
    const READ_ONLY_CASE &c = GetParam();
    Scene scene(c.model, Medium::ReadOnly);
    if (c.model != Model::Mtd) {
        scene.AddMovedItems();
    }
    if (c.fNoFlashUpdate) {
        scene.AddPackageFile("noflashupdate", "");
    }
    std::string error;
    ASSERT_TRUE(scene.Start(&error)) << "cannot build the appliance: " << error;

    for (int run = 1; run <= 2; ++run) {
        const RunResult r = scene.Run({});

        EXPECT_EQ(r.exitStatus, 0) << "run " << run << ": " << r.err;
        EXPECT_EQ(scene.MovedItemsProblem(Held::Both), "") << "run " << run;
        EXPECT_EQ(scene.ArchiveLineProblem(), "") << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(PackageMedium, ReadOnlyPackageTest,
                         ::testing::Values(READ_ONLY_CASE{"UsbBootDevice", Model::UsbBoot, false},
                                           READ_ONLY_CASE{"MtdModelWithoutFlashUpdate", Model::Mtd, true}),
                         [](const auto &info) { return std::string(info.param.szName); });

struct POWER_CUT_CASE {
    const char *szName;
    Medium medium;
};

void PrintTo(const POWER_CUT_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class PowerCutTest : public InterruptedRunTest, public ::testing::WithParamInterface<POWER_CUT_CASE> {};

// A power cut, with the package and the volume on two disks, or on two
// mounts of one: their state as the disks hold it when a run is killed at
// a program, or right after it ended, is what the next run starts from.
// Each item the package moves out must stand whole in the package or on
// the volume, and the next run must end with the package's images and
// every item placed, or exactly as before the first run.
TEST_P(PowerCutTest, LeavesEveryItemWholeInThePackageOrOnTheVolume)
{
    const POWER_CUT_CASE &c = GetParam();
    REFERENCE reference;
    ASSERT_TRUE(Reference(Model::Mtd, &reference, {nullptr}, {}, c.medium));
    // After the end, and on the way of a file and of a tree to the volume:
    // the copy, the sync, and the removal of the package's tree.
    std::vector<int> points;
    for (const char *szStep : {"/bin/cp -a -- /upd@te/hda1.tgz", "/bin/cp -a -- /upd@te/packages"}) {
        for (int step : ProgramsStartingWith(reference.programs, szStep)) {
            points.insert(points.end(), {step, step + 1});
        }
    }
    const std::vector<int> removals = ProgramsStartingWith(reference.programs, "/bin/rm -rf -- /upd@te/m@ved/");
    points.insert(points.end(), removals.begin(), removals.end());
    if (FullSweep()) {
        points = KillPoints(int(reference.programs.size()));
    }
    points.push_back(0);
    int cWrong = 0;
    for (int n : points) {
        Scene scene(Model::Mtd, c.medium);
        std::string error;
        ASSERT_TRUE(scene.Start(&error)) << "cannot build the appliance: " << error;
        RunOptions first;
        first.killAtProgram = n;
        const RunResult stopped = scene.Run(first);
        std::string verdict = n > 0 ? (stopped.killedAtProgram ? "" : "first run not killed")
                                    : (stopped.exitStatus == 0 ? "" : "first run ended with " +
                                                                          std::to_string(stopped.exitStatus));
        ASSERT_TRUE(scene.CutPower(&error)) << error;
        if (verdict.empty()) {
            verdict = scene.MovedItemLost();
        }
        const RunResult second = scene.Run({});
        if (verdict.empty()) {
            verdict = Judge(scene, second, reference.state, Model::Mtd);
        }
        if (verdict.empty() && second.exitStatus == 0) {
            verdict = scene.MovedItemsProblem(Held::Volume) + scene.ArchiveLineProblem();
        }
        if (verdict.empty() && second.exitStatus != 0) {
            verdict = scene.MovedItemsProblem(Held::Package);
        }
        if (!verdict.empty()) {
            ++cWrong;
        }
        printf("%s power cut: %s, next run exit %d: %s\n", c.szName,
               n == 0 ? "after the run"
                      : ("killed at #" + std::to_string(n) + " [" +
                         (size_t(n) <= reference.programs.size() ? reference.programs[size_t(n) - 1] : "?") + "]")
                            .c_str(),
               second.exitStatus, verdict.empty() ? "correct" : ("WRONG: " + verdict).c_str());
    }
    printf("%s power cut: %zu cases, %zu correct, %d wrong\n", c.szName, points.size(),
           points.size() - size_t(cWrong), cWrong);
    fflush(stdout);
    EXPECT_EQ(cWrong, 0);
}

INSTANTIATE_TEST_SUITE_P(PackageMedium, PowerCutTest,
                         ::testing::Values(POWER_CUT_CASE{"TwoDisks", Medium::Disk},
                                           POWER_CUT_CASE{"TwoMountsOfOneDisk", Medium::Bound}),
                         [](const auto &info) { return std::string(info.param.szName); });

// What another package does after a run of the model's package was killed
// at the middle change of its flash writes: the flash (and an eMMC boot
// partition) hold part of that run's images, and its backups are pending.
class PendingBackupTest : public InterruptedRunTest {
protected:
    // Builds the scene and stops its first run, with every write of
    // failingDevice failing afterwards unless it is negative.
    bool StopInTheWrites(Model model, Scene &scene, int failingDevice = -1)
    {
        REFERENCE reference;
        std::string error;
        if (!Reference(model, &reference)) {
            return false;
        }
        if (!scene.Start(&error)) {
            ADD_FAILURE() << "cannot build the appliance: " << error;
            return false;
        }
        std::ostringstream text;
        if (!StopFirstRun(*scene.flash(), [&] { return scene.Run({}); }, "first run", reference.cFlashChanges / 2,
                          false, failingDevice, &text)) {
            ADD_FAILURE() << text.str();
            return false;
        }
        EXPECT_TRUE(BackupPending(scene.sandbox())) << text.str();
        return true;
    }
};

struct NO_FLASH_CASE {
    const char *szName;
    Model model;
    bool fArchive;  // the package places a system archive
};

void PrintTo(const NO_FLASH_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class NoFlashUpdateTest : public PendingBackupTest, public ::testing::WithParamInterface<NO_FLASH_CASE> {};

// A package that writes no flash never ends a backup it did not make: it
// first puts back what the stopped run left half-written.
TEST_P(NoFlashUpdateTest, OverAPendingBackupPutsTheOldImagesBackFirst)
{
    const NO_FLASH_CASE &c = GetParam();
    Scene scene(c.model);
    ASSERT_TRUE(StopInTheWrites(c.model, scene));
    Package package = {{"noflashupdate", ""}};
    if (c.fArchive) {
        package.insert(package.end(),
                       {{"hda1.tgz", kArchive}, {"checksum.vela", SampledList({{"hda1.tgz", kArchive}})}});
    }
    ASSERT_TRUE(scene.Unpack(package));

    const RunResult r = scene.Run({});

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(DescribeDifference(scene.flashBefore(), scene.flash()->Dump()), "");
    EXPECT_TRUE(scene.Partition() == scene.partitionBefore()) << Describe(scene.Partition());
    EXPECT_FALSE(BackupPending(scene.sandbox()));
    if (c.fArchive) {
        EXPECT_EQ(scene.ArchiveLineProblem(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(PendingBackup, NoFlashUpdateTest,
                         ::testing::Values(NO_FLASH_CASE{"MtdWithArchive", Model::Mtd, true},
                                           NO_FLASH_CASE{"MtdWithoutArchive", Model::Mtd, false},
                                           NO_FLASH_CASE{"EmmcWithArchive", Model::Emmc, true}),
                         [](const auto &info) { return std::string(info.param.szName); });

// A group update plans from the pending backup's saved directory, and a
// success ends the backup.
TEST_F(PendingBackupTest, GroupUpdateEndsWithItsImages)
{
    REFERENCE group;
    ASSERT_TRUE(Reference(Model::Mtd, &group, {&kOtherPackage}, {"-g"}));
    Scene scene(Model::Mtd);
    ASSERT_TRUE(StopInTheWrites(Model::Mtd, scene));
    ASSERT_TRUE(scene.Unpack(kOtherPackage));

    const RunResult r = scene.Run({}, {"-g"});

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(DescribeDifference(*group.state.flash, scene.flash()->Dump()), "");
    EXPECT_FALSE(BackupPending(scene.sandbox()));
}

// A group update rolls nothing back: after its failure the pending backup
// is the only way back, and the next run goes on from it.
TEST_F(PendingBackupTest, FailedGroupUpdateKeepsTheBackupForTheNextRun)
{
    REFERENCE plain;
    ASSERT_TRUE(Reference(Model::Mtd, &plain, {&kOtherPackage}));
    Scene scene(Model::Mtd);
    ASSERT_TRUE(StopInTheWrites(Model::Mtd, scene, kZImage));
    ASSERT_TRUE(scene.Unpack(kOtherPackage));

    const RunResult group = scene.Run({}, {"-g"});
    const bool fKept = scene.sandbox().ReadFile(kFlashBackupMark).has_value();
    scene.flash()->ClearFaults();
    const RunResult next = scene.Run({});

    EXPECT_TRUE(FailedCleanly(group)) << "exit " << group.exitStatus << ": " << group.err;
    EXPECT_TRUE(fKept);
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_EQ(DescribeDifference(*plain.state.flash, scene.flash()->Dump()), "");
    EXPECT_FALSE(BackupPending(scene.sandbox()));
}

// sentence, its "%s" standing for any path, as a pattern.
std::string SentencePattern(const std::string &sentence)
{
    std::string pattern;
    for (size_t i = 0; i < sentence.size(); ++i) {
        if (sentence.compare(i, 2, "%s") == 0) {
            pattern += "/[^\\s\"]*";
            ++i;
        } else {
            if (strchr("\\^$.|?*+()[]{}", sentence[i]) != nullptr) {
                pattern += '\\';
            }
            pattern += sentence[i];
        }
    }
    return pattern;
}

// A package whose kernel was damaged after its list was made, unpacked over
// a stopped run: the writer refuses it before its first change, the flash
// goes back to what the copies taken over hold, and the user is told which
// file to fetch again.
TEST_F(PendingBackupTest, DamagedPackageEndsWithTheFlashAsBeforeTheStoppedRun)
{
    Scene scene(Model::Mtd);
    ASSERT_TRUE(StopInTheWrites(Model::Mtd, scene));
    std::string damagedKernel = kOtherKernel;
    damagedKernel[damagedKernel.size() / 2] ^= 0x04;
    ASSERT_TRUE(scene.Unpack({{"zImage", damagedKernel},
                              {"rd.bin", kOtherRamdisk},
                              {"checksum.vela", SampledList({{"zImage", kOtherKernel}, {"rd.gz", kOtherRamdisk}})}}));

    const RunResult r = scene.Run({});

    EXPECT_EQ(r.exitStatus, 19) << r.err;
    EXPECT_EQ(r.ProgressRecords().back().substr(0, 6), "P:-19:");
    EXPECT_EQ(DescribeDifference(scene.flashBefore(), scene.flash()->Dump()), "");
    EXPECT_FALSE(BackupPending(scene.sandbox()));
    EXPECT_EQ(r.message, "extramsg=\"The update was not started: the file zImage of the update package is damaged. "
                         "Download the update package again and try again.\"\n");
}

// A run that could not end the backup must not start: the copies are the
// only way back for the flash that the stopped run left half-written.
TEST_F(PendingBackupTest, BackupThatCannotBeEndedStartsNothing)
{
    Scene scene(Model::Mtd);
    ASSERT_TRUE(StopInTheWrites(Model::Mtd, scene));
    ASSERT_TRUE(scene.Unpack(kOtherPackage));
    ASSERT_TRUE(scene.MakePackageReadOnly());
    scene.flash()->ResetLog();

    const RunResult r = scene.Run({});

    const std::string sentence = SentencePattern(
        "The update was not started: it cannot write its backup in %s. Make sure the volume is writable and not "
        "full, then try again.");
    EXPECT_EQ(r.exitStatus, 15) << r.err;
    EXPECT_EQ(FlashApplianceTest::ChangingOps(scene.flash()->Log()), 0u);
    EXPECT_TRUE(std::regex_search(r.message.value_or(""), std::regex("extramsg=\"" + sentence + "\"")))
        << r.message.value_or("(no message)");
    EXPECT_TRUE(std::regex_search(r.updateLog.value_or(""), std::regex("\t" + sentence + "\n")))
        << r.updateLog.value_or("(no update log)");
    EXPECT_TRUE(scene.sandbox().ReadFile(kFlashBackupMark).has_value());
}

}  // namespace
}  // namespace vela::test
