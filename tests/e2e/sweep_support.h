// Pieces shared by the sweeps of interrupted update runs: the stop points
// over the changes of the flash and the lines each sweep prints
// (scripts/sweep.sh reads them), the boot partition of the eMMC model
// with its old and new images, and another package unpacked over a
// stopped run, with the backup marks such a run leaves pending.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "appliance/block_devices.h"
#include "appliance/checksum_list.h"
#include "updater/flash/flash_fixture.h"

namespace vela::test {

using Files = std::map<std::string, std::string>;
// The files of a package as it is unpacked: name and content.
using Package = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char kBootLookMount[] = "/tmp/look";
inline const std::string kPartitionKernel = "kernel on the partition\n";
inline const std::string kPartitionRamdisk = "ramdisk on the partition\n";

// The files of the ext2 boot partition at device, as the next boot would
// find them.
inline Files ReadBootPartition(appliance::Sandbox &sandbox, const std::string &device)
{
    Files files;
    const RunResult mounted = sandbox.RunFunction([device] {
        mkdir(kBootLookMount, 0755);
        if (mount(device.c_str(), kBootLookMount, "ext2", MS_RDONLY, nullptr) == 0) {
            return 0;
        }
        // A killed run may have left the partition mounted for writing,
        // beside which the kernel refuses a read-only mount; a second mount
        // for writing shares that mount's view and changes no file.
        return errno == EBUSY && mount(device.c_str(), kBootLookMount, "ext2", 0, nullptr) == 0 ? 0 : 1;
    });
    if (mounted.exitStatus != 0) {
        files["<not mountable>"] = "";
        return files;
    }
    for (const auto &entry : std::filesystem::directory_iterator(sandbox.HostPath(kBootLookMount))) {
        const std::string name = entry.path().filename();
        if (name != "lost+found") {
            files[name] = sandbox.ReadFile(std::string(kBootLookMount) + "/" + name).value_or("<unreadable>");
        }
    }
    sandbox.RunFunction([] { return umount(kBootLookMount); });
    return files;
}

inline std::string Describe(const Files &files)
{
    std::string text;
    for (const auto &[name, content] : files) {
        text += name + "(" + std::to_string(content.size()) + ") ";
    }
    return text;
}

// The list a package's maker writes for these files. Each list samples
// afresh, so one is made for each set of files: every appliance, and every
// package unpacked into one, must hold the same bytes.
inline const std::string &SampledList(const Package &files)
{
    static std::map<Package, std::string> lists;
    auto found = lists.find(files);
    if (found == lists.end()) {
        found = lists.emplace(files, appliance::BuildChecksumList(files)).first;
    }
    return found->second;
}

// The files of a package that brings a boot partition this kernel and
// ramdisk, with the list the partition is to carry.
inline Package BootImageFiles(const std::string &kernel, const std::string &ramdisk)
{
    return {{"zImage", kernel},
            {"rd.bin", ramdisk},
            {"checksum.vela", SampledList({{"zImage", kernel}, {"rd.gz", ramdisk}})}};
}

// The old kernel and ramdisk on the boot partition with its list, and the
// package's new ones with theirs.
inline void LayOutBootImages(appliance::Ext2Device &partition, appliance::Sandbox &sandbox,
                             const std::string &newKernel, const std::string &newRamdisk)
{
    partition.AddFile("zImage", kPartitionKernel).AddFile("rd.gz", kPartitionRamdisk);
    partition.AddFile("checksum.vela", SampledList({{"zImage", kPartitionKernel}, {"rd.gz", kPartitionRamdisk}}));
    for (const auto &[name, content] : BootImageFiles(newKernel, newRamdisk)) {
        sandbox.AddFile(std::string(kPackageDir) + "/" + name, content);
    }
}

// The erase block of the sweeps' flash.
inline constexpr uint32_t kSweepBlock = 0x4000;
// The kernel and ramdisk of a package that follows a stopped run of
// another, sized unlike any first package's: the kernel outgrows its
// partition by two erase blocks, which the ramdisk gives.
inline const std::string kOtherKernel = Image(9 * kSweepBlock + 33, 17);
inline const std::string kOtherRamdisk = Image(3 * kSweepBlock + 9, 18);

// Unpacks another package, its VERSION and files, where a stopped run's
// package was, as the appliance's user interface does: every file of the
// old package goes, the flash backup ("b@ckup") and the updater under test
// stay. The files are written in the appliance, as its own programs would
// write them.
inline bool UnpackPackage(appliance::Sandbox &sandbox, const std::string &version, Package files)
{
    files.emplace_back("VERSION", version);
    const std::string updater = std::filesystem::path(appliance::kUpdaterPath).filename();
    const RunResult unpacked = sandbox.RunFunction([&files, &updater] {
        std::vector<std::filesystem::path> gone;
        for (const auto &entry : std::filesystem::directory_iterator(kPackageDir)) {
            const std::string name = entry.path().filename();
            if (name != updater && name != kBackupDirName) {
                gone.push_back(entry.path());
            }
        }
        for (const std::filesystem::path &path : gone) {
            std::filesystem::remove_all(path);
        }
        for (const auto &[name, content] : files) {
            std::ofstream out(std::string(kPackageDir) + "/" + name, std::ios::binary | std::ios::trunc);
            if (!(out << content).flush()) {
                return 1;
            }
        }
        return 0;
    });
    return unpacked.exitStatus == 0;
}

inline const std::string kFlashBackupMark = std::string(kPackageDir) + "/" + kBackupDirName + "/" + kBackupMarkName;
inline const std::string kBootBackupMark = std::string(appliance::kVolume) + "/velab@ckup/.package";

// A backup that a run left marked complete, for the flash or the boot
// partition: the appliance as it was before a run that has not finished.
inline bool BackupPending(const appliance::Sandbox &sandbox)
{
    return sandbox.ReadFile(kFlashBackupMark).has_value() || sandbox.ReadFile(kBootBackupMark).has_value();
}

// Whether the run copied a partition of the flash into "b@ckup".
inline bool CopiedTheFlash(const RunResult &run)
{
    for (const std::string &message : run.SyslogMessages()) {
        if (message.starts_with("UPDTBackupOldPartition(") &&
            message.find("command=[/bin/dd if=") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A second run that ended "as before" must have ended by itself with a
// result code: not killed, not hung, not the bad-option status.
inline bool FailedCleanly(const RunResult &r)
{
    return !r.timedOut && r.termSignal == 0 && r.exitStatus > 0 && r.exitStatus != 255;
}

// VELA_SWEEP=full: every stop point, and every case printed.
inline bool FullFlashSweep()
{
    const char *szSweep = getenv("VELA_SWEEP");
    return szSweep != nullptr && std::string(szSweep) == "full";
}

// Every point, or the first and the last and a spread between.
inline std::vector<uint32_t> StopPoints(uint32_t cChanges)
{
    std::set<uint32_t> points;
    if (FullFlashSweep()) {
        for (uint32_t n = 1; n <= cChanges; ++n) {
            points.insert(n);
        }
    } else {
        constexpr uint32_t kSpread = 4;
        for (uint32_t i = 0; i <= kSpread; ++i) {
            points.insert(1 + (cChanges - 1) * i / kSpread);
        }
    }
    return {points.begin(), points.end()};
}

// The change of the flash at which a run was stopped.
inline std::string DescribeStop(const std::vector<FlashLogEntry> &log)
{
    for (const FlashLogEntry &e : log) {
        // A read the run was given wrong is no change.
        if (e.faulted && e.op != FlashOp::Read) {
            return std::string(appliance::FlashOpName(e.op)) + " mtd" + std::to_string(e.device);
        }
    }
    return "no change";
}

// Stops a first run (run) at its change `point` of the flash, by a kill or
// a power cut, and readies the flash for the run again: every write attempt
// on failingDevice fails, unless it is negative. firstRunFaults hold for
// the first run only. Begins the case's text in *pText; false, the text
// saying why, when the first run was not stopped.
inline bool StopFirstRun(NorFlash &flash, const std::function<RunResult()> &run, const std::string &name,
                         uint32_t point, bool fPowerCut, int failingDevice, std::ostringstream *pText,
                         const std::vector<FlashFault> &firstRunFaults = {})
{
    for (const FlashFault &fault : firstRunFaults) {
        flash.AddFault(fault);
    }
    flash.ArmStop({.change = point, .powerCut = fPowerCut, .survivor = getpid(), .seed = point});
    const RunResult first = run();
    flash.ClearFaults();
    *pText << name << " stop at change " << point << " (" << DescribeStop(flash.Log()) << "): ";
    if (!flash.StopFired() || first.termSignal != SIGKILL) {
        *pText << "the first run was not stopped (exit " << first.exitStatus << ")";
        return false;
    }
    flash.DisarmStop();
    flash.ResetLog();
    if (failingDevice >= 0) {
        for (uint32_t call = 1; call <= uint32_t(kWriteAttempts); ++call) {
            flash.AddFault(
                {.device = failingDevice, .op = FlashOp::Write, .call = call, .kind = appliance::FaultKind::Errno});
        }
    }
    return true;
}

// The outcome of one stop point, as the sweep prints it.
struct Outcome {
    bool fCorrect = false;
    std::string text;
};

// Runs stopAndRunAgain for each stop point out of cChanges, expects every
// outcome correct, prints each case in a full sweep and the totals.
inline void SweepStopPoints(const std::string &name, uint32_t cChanges,
                            const std::function<Outcome(uint32_t)> &stopAndRunAgain)
{
    size_t cCorrect = 0;
    size_t cWrong = 0;
    for (uint32_t point : StopPoints(cChanges)) {
        const Outcome outcome = stopAndRunAgain(point);
        EXPECT_TRUE(outcome.fCorrect) << outcome.text;
        (outcome.fCorrect ? cCorrect : cWrong)++;
        if (FullFlashSweep()) {
            std::cout << "case " << outcome.text << "\n";
        }
    }
    std::cout << "sweep " << name << ": " << (cCorrect + cWrong) << " cases of " << cChanges << " changes, "
              << cCorrect << " correct, " << cWrong << " wrong" << std::endl;
}

}  // namespace vela::test
