// appliance_demo: a whole update of an appliance whose boot images live in
// MTD NOR flash, run by this build's updater on the emulated appliance and
// watched as the appliance's user interface watches it. It makes an update
// package (boot loader, kernel, ramdisk, system archive, VERSION and
// checksum.vela), runs the update while drawing a progress bar from
// "/tmp/update.progress", and prints the update log, the message and the
// flash partitions before and after. Then the same package on a flash with
// a cell that cannot be cleared: the run fails and puts the flash back.
// Runs as root; the host is never touched.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/sample_package.h"
#include "appliance/sandbox.h"
#include "appliance/volumes.h"
#include "nor_flash.h"

namespace {

using namespace vela::appliance;
namespace fs = std::filesystem;

constexpr const char kUpdaterPath[] = "/upd@te/updater";
constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;
constexpr int kZImageDevice = 1;
constexpr int kBarWidth = 40;
constexpr int kRunTimeoutMs = 10 * 60 * 1000;

// Which package file goes into which partition, and the old and new sizes.
const std::vector<PackageImage> kImages = {
    {"RedBoot", "RedBoot.msys", "/dev/mtd0", 300 * kKiB, 320 * kKiB},
    {"zImage", "zImage", "/dev/mtd1", 2 * kMiB + 200 * kKiB, 2 * kMiB + 512 * kKiB + 123},
    {"rd.gz", "rd.bin", "/dev/mtd2", 4 * kMiB + 512 * kKiB, 5 * kMiB + 77},
};
// Erase blocks of RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory.
constexpr std::array<uint32_t, kFlashDevices> kPartitionBlocks = {8, 48, 96, 1, 1, 1};
constexpr uint32_t kSpareBlocks = 4;
// A system archive of text only, so that it is small and unpacks to about
// 90 MiB.
constexpr ArchiveShape kArchive = {.textFiles = 64, .textLines = 16000, .xzLevel = 1};

std::string SizeText(uint64_t cb)
{
    char text[32];
    if (cb < kKiB) {
        snprintf(text, sizeof(text), "%u bytes", unsigned(cb));
    } else if (cb >= kMiB) {
        snprintf(text, sizeof(text), "%.1f MiB", double(cb) / double(kMiB));
    } else {
        snprintf(text, sizeof(text), "%.1f KiB", double(cb) / double(kKiB));
    }
    return text;
}

const PackageImage *ImageOf(const std::string &partition)
{
    for (const PackageImage &image : kImages) {
        if (partition == image.szPartition) {
            return &image;
        }
    }
    return nullptr;
}

void PrintFlash(const char *szTitle, const NorFlash &flash, const Package &package)
{
    printf("%s\n", szTitle);
    printf("  %-16s %-12s %-12s %-12s %s\n", "partition", "offset", "size", "data length", "holds the package's image");
    for (const FisRecord &record : flash.Directory()) {
        const PackageImage *image = ImageOf(record.name);
        const char *szHolds = image == nullptr                                          ? "-"
                              : HoldsImage(flash, record, package.File(image->szFile)) ? "yes"
                                                                                       : "no";
        printf("  %-16s 0x%08X   0x%08X   0x%08X   %s\n", record.name.c_str(), record.flashBase, record.size,
               record.dataLength, szHolds);
    }
}

const char *PhaseName(char letter)
{
    switch (letter) {
    case 'A':
        return "checking the package";
    case 'P':
        return "writing the boot images";
    case 'C':
        return "placing the system archive";
    case 'R':
    case 'S':
        return "finished";
    default:
        return "";
    }
}

// The record as the user interface reads it: under a shared lock, the
// letter and the number between the first two colons.
bool ReadProgress(const std::string &path, char *pLetter, int *pNumber)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char record[32] = {};
    ssize_t cb = -1;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        cb = pread(fd, record, sizeof(record) - 1, 0);
        flock(fd, LOCK_UN);
    }
    close(fd);
    return cb > 0 && sscanf(record, "%c:%d:", pLetter, pNumber) == 2;
}

std::string Bar(char letter, int number)
{
    char line[160];
    if (number < 0) {
        snprintf(line, sizeof(line), "[%c] failed with result code %d", letter, -number);
        return line;
    }
    if (letter == 'R' || letter == 'S') {
        snprintf(line, sizeof(line), "[%c] %s", letter, PhaseName(letter));
        return line;
    }
    const int filled = std::clamp(number, 0, 100) * kBarWidth / 100;
    snprintf(line, sizeof(line), "[%c] %3d%% |%s%s| %s", letter, number, std::string(size_t(filled), '#').c_str(),
             std::string(size_t(kBarWidth - filled), '.').c_str(), PhaseName(letter));
    return line;
}

// Runs the updater and draws the bar from the progress file while it runs.
RunResult RunWatched(Sandbox &sandbox)
{
    RunResult result;
    std::atomic<bool> done = false;
    RunOptions options;
    options.cwd = "/";
    options.timeoutMs = kRunTimeoutMs;
    std::thread run([&] {
        result = sandbox.Run({kUpdaterPath}, options);
        done = true;
    });
    const bool fTerminal = isatty(STDOUT_FILENO);
    const std::string path = sandbox.ProgressHostPath();
    std::string shown;
    auto show = [&] {
        char letter = 0;
        int number = 0;
        if (!ReadProgress(path, &letter, &number)) {
            return;
        }
        const std::string bar = Bar(letter, number);
        if (bar != shown) {
            printf(fTerminal ? "\r  %-90s" : "  %s\n", bar.c_str());
            fflush(stdout);
            shown = bar;
        }
    };
    while (!done) {
        show();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.join();
    show();
    if (fTerminal) {
        printf("\n");
    }
    return result;
}

void Section(const char *szTitle, const std::optional<std::string> &text)
{
    printf("%s\n", szTitle);
    std::istringstream in(text.value_or("(none)\n"));
    for (std::string line; std::getline(in, line);) {
        printf("  %s\n", line.c_str());
    }
}

// The appliance with the old flash and the package; the flash is served
// from this process's memory, so it can be read after the run.
bool Prepare(Sandbox &sandbox, Storage &storage, NorFlash &flash, const Package &package)
{
    if (!PrepareModel(sandbox, storage, flash, package, VELA_UPDATER_PATH, package.cbArchiveExtracted + 64 * kMiB)) {
        std::cerr << "appliance_demo: " << storage.error() << sandbox.error() << "\n";
        return false;
    }
    return true;
}

// Runs the update with the bar drawn, and shows the flash before and after
// and what the run left.
RunResult RunShown(Sandbox &sandbox, const NorFlash &flash, const Package &package)
{
    PrintFlash("flash before the update:", flash, package);
    printf("progress, read from /tmp/update.progress while the update runs:\n");
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunWatched(sandbox);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("exit status %d after %.1f s%s\n", r.exitStatus, seconds, r.timedOut ? " (timed out)" : "");
    Section("update log (/var/log/velaupdate.log):", r.updateLog);
    Section("message (/tmp/update.message):", r.message);
    PrintFlash("flash after the update:", flash, package);
    return r;
}

bool GoodFlashUpdate(const Package &package)
{
    printf("=== 1. Update of an MTD model ===\n");
    NorFlash flash(OldFlash(kBlock, kPartitionBlocks, kSpareBlocks, kImages));
    Sandbox sandbox;
    Storage storage;
    if (!Prepare(sandbox, storage, flash, package)) {
        return false;
    }
    const RunResult r = RunShown(sandbox, flash, package);
    printf("data volume %s:\n", kVolume);
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(sandbox.HostPath(kVolume), ec)) {
        if (entry.is_regular_file()) {
            printf("  %-24s %s\n", entry.path().filename().c_str(), SizeText(entry.file_size()).c_str());
        }
    }
    Section("the volume's checksum.vela:", sandbox.ReadFile(std::string(kVolume) + "/checksum.vela"));
    const bool ok = r.exitStatus == 0 && HoldsImages(flash, package, kImages);
    printf("%s\n\n", ok ? "=> the flash holds the package's images" : "=> UNEXPECTED: the update did not go through");
    return ok;
}

bool StuckCellRollsBack(const Package &package)
{
    printf("=== 2. The same package on a flash with a cell that cannot be cleared ===\n");
    NorFlash flash(OldFlash(kBlock, kPartitionBlocks, kSpareBlocks, kImages));
    // A bit that the old kernel has set and the new one clears: the new
    // kernel never verifies, the old one can be written back.
    const std::vector<uint8_t> old = flash.DeviceBytes(kZImageDevice);
    const std::string &kernel = package.File("zImage");
    FlashFault fault{.device = kZImageDevice, .op = FlashOp::Write, .call = 0, .kind = FaultKind::StuckCell};
    for (size_t i = 4096; i < kernel.size(); ++i) {
        const uint8_t lost = uint8_t(old[i] & ~uint8_t(kernel[i]));
        if (lost != 0) {
            fault.offset = uint32_t(i);
            fault.mask = uint8_t(lost & -lost);
            break;
        }
    }
    Sandbox sandbox;
    Storage storage;
    if (!Prepare(sandbox, storage, flash, package)) {
        return false;
    }
    const FlashSnapshot before = flash.Dump();
    flash.AddFault(fault);
    printf("zImage (/dev/mtd%d): bit 0x%02X of byte 0x%06X stays set whatever is written\n", kZImageDevice, fault.mask,
           fault.offset);
    const RunResult r = RunShown(sandbox, flash, package);
    const std::string difference = DescribeDifference(before, flash.Dump());
    const bool restored = difference.empty();
    printf("flash byte for byte as before the update: %s\n", restored ? "yes" : ("no: " + difference).c_str());
    const bool ok = r.exitStatus == 20 && restored;
    printf("%s\n", ok ? "=> the update failed and the old images are back" : "=> UNEXPECTED outcome");
    return ok;
}

}  // namespace

int main()
{
    try {
        Package package;
        printf("Making the update package...\n");
        if (std::string error; !MakePackage(kImages, kArchive, VELA_UPDATER_PATH, &package, &error)) {
            std::cerr << "appliance_demo: " << error << "\n";
            return 1;
        }
        printf("package %s:", kPackageDir);
        for (const auto &[name, content] : package.files) {
            printf(" %s (%s)", name.c_str(), SizeText(content.size()).c_str());
        }
        printf(", the system archive unpacks to %s\n\n", SizeText(package.cbArchiveExtracted).c_str());
        const bool good = GoodFlashUpdate(package);
        const bool rolledBack = StuckCellRollsBack(package);
        return good && rolledBack ? 0 : 1;
    } catch (const std::exception &e) {
        std::cerr << "appliance_demo: " << e.what() << "\n";
        return 1;
    }
}
