// appliance_demo: a whole update of an appliance whose boot images live in
// MTD NOR flash, run by this build's updater on the emulated appliance and
// watched as the appliance's user interface watches it. It makes an update
// package (boot loader, kernel, ramdisk, system archive, VERSION and
// checksum.vela), runs the update while drawing a progress bar from
// "/tmp/update.progress", and prints the update log, the message and the
// flash partitions before and after. Then the same package on a flash with
// a cell that cannot be cleared: the run fails and puts the flash back.
// Runs as root; the host is never touched.
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/checksum_list.h"
#include "appliance/sandbox.h"
#include "appliance/volumes.h"
#include "flash_server.h"
#include "nor_flash.h"

extern char **environ;

namespace {

using namespace vela::appliance;
namespace fs = std::filesystem;

constexpr const char kPackageDir[] = "/upd@te";
constexpr const char kUpdaterPath[] = "/upd@te/updater";
constexpr const char kVolume[] = "/volume1";
constexpr uint32_t kBlock = 0x10000;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr int kZImageDevice = 1;
constexpr int kBarWidth = 40;
constexpr int kRunTimeoutMs = 10 * 60 * 1000;

constexpr const char kSettings[] = "supportraid=\"no\"\nos_name=\"KVR\"\nunique=\"kvr_armada\"\n";
constexpr const char kSystemVersion[] = "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"4\"\n"
                                        "buildnumber=\"7000\"\nproductversion=\"5.2\"\n";

// Which package file goes into which partition.
struct ImageFile {
    const char *szPartition;
    const char *szFile;
    size_t cbOld;  // the image in flash before the update
    size_t cbNew;  // the package's image
};
constexpr ImageFile kImages[] = {
    {"RedBoot", "RedBoot.msys", 300 * kKiB, 320 * kKiB},
    {"zImage", "zImage", 2 * kMiB + 200 * kKiB, 2 * kMiB + 512 * kKiB + 123},
    {"rd.gz", "rd.bin", 4 * kMiB + 512 * kKiB, 5 * kMiB + 77},
};
// Erase blocks of RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory.
constexpr std::array<uint32_t, kFlashDevices> kPartitionBlocks = {8, 48, 96, 1, 1, 1};

std::string RandomBytes(size_t cb, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(cb, '\0');
    for (char &c : bytes) {
        c = char(random());
    }
    return bytes;
}

std::string ReadHostFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool RunTool(const std::vector<std::string> &argv)
{
    std::vector<char *> cArgv;
    for (const std::string &word : argv) {
        cArgv.push_back(const_cast<char *>(word.c_str()));
    }
    cArgv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, cArgv[0], nullptr, nullptr, cArgv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

struct Package {
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    uint64_t cbArchiveExtracted = 0;

    const std::string &File(const std::string &name) const
    {
        static const std::string none;
        for (const auto &[fileName, content] : files) {
            if (fileName == name) {
                return content;
            }
        }
        return none;
    }
};

// A system archive as a release carries it: a tar of the system's files,
// compressed with xz (its name says tgz, the appliance decompresses it with
// xz). The files are text, so that the archive is small and unpacks to
// about 90 MiB.
bool MakeSystemArchive(const fs::path &work, Package *pPackage)
{
    const fs::path tree = work / "hda1";
    std::mt19937 random(11);
    const char *words[] = {"volume", "share", "service", "daemon", "config", "index", "user", "group", "quota"};
    for (int dir = 0; dir < 8; ++dir) {
        const fs::path sub = tree / "usr" / ("lib" + std::to_string(dir));
        fs::create_directories(sub);
        for (int file = 0; file < 8; ++file) {
            std::ofstream out(sub / ("part" + std::to_string(file) + ".txt"));
            for (int line = 0; line < 16000; ++line) {
                out << "entry " << line << " of " << dir << "/" << file << ":";
                for (int w = 0; w < 8; ++w) {
                    out << ' ' << words[random() % std::size(words)] << random() % 1000;
                }
                out << '\n';
            }
        }
    }
    const fs::path tar = work / "hda1.tar";
    if (!RunTool({"tar", "--owner=0", "--group=0", "-C", tree.string(), "-cf", tar.string(), "."})) {
        std::cerr << "appliance_demo: tar failed\n";
        return false;
    }
    pPackage->cbArchiveExtracted = fs::file_size(tar);
    if (!RunTool({"xz", "-1", "-T0", "-f", tar.string()})) {
        std::cerr << "appliance_demo: xz failed\n";
        return false;
    }
    const std::string archive = ReadHostFile(work / "hda1.tar.xz");
    pPackage->files.emplace_back("hda1.tgz", archive);
    return !archive.empty();
}

bool MakePackage(Package *pPackage)
{
    char szWork[] = "/tmp/appliance-demo.XXXXXX";
    if (mkdtemp(szWork) == nullptr) {
        perror("appliance_demo: mkdtemp");
        return false;
    }
    const fs::path work = szWork;
    struct Remove {
        fs::path path;
        ~Remove() { fs::remove_all(path); }
    } removeWork{work};
    if (!MakeSystemArchive(work, pPackage)) {
        return false;
    }
    unsigned seed = 100;
    for (const ImageFile &image : kImages) {
        pPackage->files.emplace_back(image.szFile, RandomBytes(image.cbNew, seed++));
    }
    const uint64_t extractKiB = (pPackage->cbArchiveExtracted + kKiB - 1) / kKiB;
    pPackage->files.emplace_back("VERSION", "unique=\"kvr_armada\"\nmajorversion=\"6\"\nminorversion=\"0\"\n"
                                            "buildphase=\"1\"\nproductversion=\"6.0\"\nbuildnumber=\"7300\"\n"
                                            "extractsize=\"" + std::to_string(extractKiB) + "\"\n"
                                            "packageextractsize=\"1024\"\nindexdbextractsize=\"10\"\n"
                                            "velahdpackimgextractsize=\"10\"\n");
    // The maker lists every file of the package, the updater itself too.
    std::vector<std::pair<std::string, std::string>> listed = pPackage->files;
    listed.emplace_back("updater", ReadHostFile(VELA_UPDATER_PATH));
    pPackage->files.emplace_back("checksum.vela", BuildChecksumList(listed));
    return true;
}

// Every partition holds an older image of its own.
FlashLayout OldFlash()
{
    return SeededSixPartitionLayout(kBlock, kPartitionBlocks, 4, 1, [](const FisRecord &record) {
        size_t cb = record.name == "FIS Directory" ? 0 : record.size / 2;
        for (const ImageFile &image : kImages) {
            if (record.name == image.szPartition) {
                cb = image.cbOld;
            }
        }
        return uint32_t(cb);
    });
}

const ImageFile *ImageOf(const std::string &partition)
{
    for (const ImageFile &image : kImages) {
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
        const ImageFile *image = ImageOf(record.name);
        std::string holds = "-";
        if (image != nullptr) {
            const std::string &bytes = package.File(image->szFile);
            const std::vector<uint8_t> now = flash.Bytes(record.flashBase, std::min<uint32_t>(record.size, uint32_t(bytes.size())));
            holds = record.dataLength == bytes.size() && std::equal(now.begin(), now.end(), bytes.begin(), bytes.end(),
                                                                    [](uint8_t a, char b) { return a == uint8_t(b); })
                        ? "yes"
                        : "no";
        }
        printf("  %-16s 0x%08X   0x%08X   0x%08X   %s\n", record.name.c_str(), record.flashBase, record.size,
               record.dataLength, holds.c_str());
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
    InstallCksum(sandbox);
    sandbox.AddStandardDevices()
        .SetKernelFlag("vela_dyn_module", "0\n")
        .SetEtcDefault("velainfo.conf", kSettings)
        .SetEtcDefault("VERSION", kSystemVersion)
        .AddDir(kPackageDir)
        .InstallProgram(VELA_UPDATER_PATH, kUpdaterPath);
    for (const auto &[name, content] : package.files) {
        sandbox.AddFile(std::string(kPackageDir) + "/" + name, content);
    }
    sandbox.AddSetupHook(ServeFlashHook(flash));
    storage.AddPartition({"sda", 1, 63, 4000000, 0x83}).AddPartition({"sda", 3, 8000000, 1000000, 0xfd});
    storage.AddSystemOnDisk("sda1", kSystemVersion, kSettings);
    storage.AddVolume(kVolume, package.cbArchiveExtracted + 64 * kMiB);
    if (!storage.Attach(sandbox)) {
        std::cerr << "appliance_demo: " << storage.error() << "\n";
        return false;
    }
    if (!sandbox.Start()) {
        std::cerr << "appliance_demo: " << sandbox.error() << "\n";
        return false;
    }
    return true;
}

void PrintRun(const RunResult &r, double seconds)
{
    printf("exit status %d after %.1f s%s\n", r.exitStatus, seconds, r.timedOut ? " (timed out)" : "");
    Section("update log (/var/log/velaupdate.log):", r.updateLog);
    Section("message (/tmp/update.message):", r.message);
}

RunResult Timed(Sandbox &sandbox, double *pSeconds)
{
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunWatched(sandbox);
    *pSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

bool GoodFlashUpdate(const Package &package)
{
    printf("=== 1. Update of an MTD model ===\n");
    NorFlash flash(OldFlash());
    Sandbox sandbox;
    Storage storage;
    if (!Prepare(sandbox, storage, flash, package)) {
        return false;
    }
    PrintFlash("flash before the update:", flash, package);
    printf("progress, read from /tmp/update.progress while the update runs:\n");
    double seconds = 0;
    const RunResult r = Timed(sandbox, &seconds);
    PrintRun(r, seconds);
    PrintFlash("flash after the update:", flash, package);
    printf("data volume %s:\n", kVolume);
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(sandbox.HostPath(kVolume), ec)) {
        if (entry.is_regular_file()) {
            printf("  %-24s %s\n", entry.path().filename().c_str(), SizeText(entry.file_size()).c_str());
        }
    }
    Section("the volume's checksum.vela:", sandbox.ReadFile(std::string(kVolume) + "/checksum.vela"));
    bool ok = r.exitStatus == 0;
    for (const ImageFile &image : kImages) {
        const std::vector<FisRecord> directory = flash.Directory();
        for (const FisRecord &record : directory) {
            if (record.name == image.szPartition) {
                const std::vector<uint8_t> now = flash.Bytes(record.flashBase, record.dataLength);
                const std::string &bytes = package.File(image.szFile);
                ok = ok && std::equal(now.begin(), now.end(), bytes.begin(), bytes.end(),
                                      [](uint8_t a, char b) { return a == uint8_t(b); });
            }
        }
    }
    printf("%s\n\n", ok ? "=> the flash holds the package's images" : "=> UNEXPECTED: the update did not go through");
    return ok;
}

bool StuckCellRollsBack(const Package &package)
{
    printf("=== 2. The same package on a flash with a cell that cannot be cleared ===\n");
    const FlashLayout layout = OldFlash();
    NorFlash flash(layout);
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
    PrintFlash("flash before the update:", flash, package);
    printf("progress, read from /tmp/update.progress while the update runs:\n");
    double seconds = 0;
    const RunResult r = Timed(sandbox, &seconds);
    PrintRun(r, seconds);
    PrintFlash("flash after the update:", flash, package);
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
        if (!MakePackage(&package)) {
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
