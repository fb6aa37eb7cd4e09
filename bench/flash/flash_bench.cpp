// Writes and verifies three partitions of 4 MiB on the emulated NOR flash
// with the updater's writer, with Debian's flashcp and with a floor program
// that only erases, writes and compares, and prints the time of each, its
// ratio to the floor and its peak memory, or why it failed. Runs as root in a
// private mount namespace of its own: the flash, /tmp and /dev it uses vanish
// with it. Exit status 1 when any writer failed.
// Usage: flash_bench [REPEATS]  (flash_bench --measure PROGRAM ARGS... is its
// own helper)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_layout.h"
#include "flash_server.h"
#include "nor_flash.h"
#include "support/files.h"

namespace {

using vela::appliance::NorFlash;
using namespace vela::bench;

constexpr const char kWorkDir[] = "/tmp/flash-bench";
constexpr const char kBinDir[] = "/tmp/flash-bench/bin";
// The standard error output of the command being measured.
constexpr const char kStderrFile[] = "/tmp/flash-bench/stderr";
constexpr const char kFlashcp[] = "/usr/sbin/flashcp";

// The writers built with the benchmark, by their place in the build.
constexpr const char *kBuiltWriters[] = {FLASH_BENCH_FLOOR, FLASH_BENCH_UPDATER};

struct Measure {
    double seconds = 0;
    long peakKiB = 0;
    std::string failure;  // why the tool failed, first failure only; empty: it did not

    bool ok() const { return failure.empty(); }
    void Fail(std::string why)
    {
        if (ok()) {
            failure = std::move(why);
        }
    }
};

// Where a built writer runs from: inside the private /tmp, because the build
// folder may itself lie under the /tmp that the private mount hides.
std::string InstalledPath(const char *szBuilt)
{
    return std::string(kBinDir) + "/" + std::filesystem::path(szBuilt).filename().string();
}

// Read before the private mounts, while the build folder is still in sight.
std::optional<std::vector<std::string>> ReadWriters()
{
    std::vector<std::string> programs;
    for (const char *szBuilt : kBuiltWriters) {
        std::optional<std::string> bytes = vela::test::TryReadFile(szBuilt);
        if (!bytes || bytes->empty()) {
            fprintf(stderr, "flash_bench: cannot read %s: %s\n", szBuilt, bytes ? "empty file" : strerror(errno));
            return std::nullopt;
        }
        programs.push_back(std::move(*bytes));
    }
    return programs;
}

bool InstallWriters(const std::vector<std::string> &programs)
{
    for (size_t i = 0; i < programs.size(); ++i) {
        const std::string path = InstalledPath(kBuiltWriters[i]);
        if (!vela::test::WriteFile(path, programs[i], 0755)) {
            fprintf(stderr, "flash_bench: cannot write %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

bool Isolate()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        perror("flash_bench: private mounts");
        return false;
    }
    // No /dev/log: the writer's log lines go nowhere instead of to the host.
    mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    mknod("/dev/zero", S_IFCHR | 0666, makedev(1, 5));
    mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
    return mkdir(kWorkDir, 0755) == 0 && mkdir((std::string(kWorkDir) + "/mtd").c_str(), 0755) == 0 &&
           mkdir((std::string(kWorkDir) + "/images").c_str(), 0755) == 0 && mkdir(kBinDir, 0755) == 0;
}

std::vector<std::string> MakeImages()
{
    std::mt19937 random(7);
    std::vector<std::string> images;
    for (const char *name : kImageFiles) {
        std::string bytes(kPartitionSize, '\0');
        for (char &c : bytes) {
            c = char(random());
        }
        std::ofstream(std::string(kWorkDir) + "/images/" + name, std::ios::binary) << bytes;
        images.push_back(std::move(bytes));
    }
    return images;
}

// Measure mode: runs argv[0] with its arguments and prints its wall time,
// peak memory and wait status. It runs as a fresh process, so the peak
// memory of the program it forks is the program's own, not that of the
// benchmark with its images and flash in memory.
int MeasureMain(char **argv)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        fprintf(stderr, "cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.6f %ld %d\n", seconds, long(usage.ru_maxrss), status);
    return 0;
}

std::string DescribeStatus(int status)
{
    char szText[96];
    if (WIFSIGNALED(status)) {
        snprintf(szText, sizeof(szText), "killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (WIFEXITED(status)) {
        snprintf(szText, sizeof(szText), "exit status %d", WEXITSTATUS(status));
    } else {
        snprintf(szText, sizeof(szText), "wait status %#x", unsigned(status));
    }
    return szText;
}

std::string FirstStderrLine()
{
    const std::string text = vela::test::ReadFile(kStderrFile);
    return text.substr(0, text.find('\n'));
}

// Runs argv through measure mode, adding its time and keeping the larger
// peak memory; a failure keeps its status and first line of error output.
void RunOne(const std::vector<std::string> &argv, Measure *pMeasure)
{
    std::vector<char *> cArgv = {const_cast<char *>("/proc/self/exe"), const_cast<char *>("--measure")};
    for (const std::string &arg : argv) {
        cArgv.push_back(const_cast<char *>(arg.c_str()));
    }
    cArgv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        pMeasure->Fail(std::string("pipe: ") + strerror(errno));
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(kStderrFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        dup2(fds[1], STDOUT_FILENO);
        if (err >= 0) {
            dup2(err, STDERR_FILENO);
            close(err);
        }
        close(fds[0]);
        close(fds[1]);
        execv(cArgv[0], cArgv.data());
        _exit(127);
    }
    close(fds[1]);
    FILE *pReport = fdopen(fds[0], "r");
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
    const bool parsed = pReport != nullptr && fscanf(pReport, "%lf %ld %d", &seconds, &peakKiB, &status) == 3;
    if (pReport != nullptr) {
        fclose(pReport);
    }
    int measureStatus = 0;
    if (pid > 0) {
        waitpid(pid, &measureStatus, 0);
    }
    pMeasure->seconds += seconds;
    pMeasure->peakKiB = std::max(pMeasure->peakKiB, peakKiB);
    if (pid < 0) {
        pMeasure->Fail(std::string("fork: ") + strerror(errno));
    } else if (!parsed || status != 0) {
        const std::string stderrLine = FirstStderrLine();
        const std::string why =
            parsed ? DescribeStatus(status) : "no report from the measuring process, " + DescribeStatus(measureStatus);
        pMeasure->Fail(stderrLine.empty() ? why : why + ": " + stderrLine);
    }
}

struct Tool {
    const char *name;
    // One or more command lines that together write the three partitions.
    std::vector<std::vector<std::string>> commands;
};

std::vector<Tool> Tools()
{
    const std::string mtd = std::string(kWorkDir) + "/mtd";
    const std::string images = std::string(kWorkDir) + "/images";
    Tool flashcp{"flashcp", {}};
    for (int i = 0; i < kWrittenPartitions; ++i) {
        flashcp.commands.push_back({kFlashcp, images + "/" + kImageFiles[i], mtd + "/mtd" + std::to_string(i)});
    }
    return {{"floor", {{InstalledPath(FLASH_BENCH_FLOOR), mtd, images}}},
            {"updater", {{InstalledPath(FLASH_BENCH_UPDATER), mtd, images}}},
            flashcp};
}

// One run of the tool on a flash that holds other data before.
Measure RunTool(const Tool &tool, NorFlash &flash, const std::vector<std::string> &images)
{
    // Only the written partitions: the flash directory behind them must stay.
    flash.SetBytes(0, std::vector<uint8_t>(size_t(kWrittenPartitions) * kPartitionSize, 0x5A));
    Measure one;
    for (const std::vector<std::string> &command : tool.commands) {
        RunOne(command, &one);
        if (!one.ok()) {
            return one;
        }
    }
    for (int i = 0; i < kWrittenPartitions; ++i) {
        const std::vector<uint8_t> bytes = flash.DeviceBytes(i);
        if (!std::equal(images[size_t(i)].begin(), images[size_t(i)].end(), bytes.begin(), bytes.end(),
                        [](char a, uint8_t b) { return uint8_t(a) == b; })) {
            one.Fail("mtd" + std::to_string(i) + " does not hold its image afterwards");
            return one;
        }
    }
    return one;
}

// The best time of each tool over the repeats, the tools taking turns so
// that none profits from running last; a first round warms the caches.
std::vector<Measure> Bench(const std::vector<Tool> &tools, NorFlash &flash, const std::vector<std::string> &images,
                           int repeats)
{
    std::vector<Measure> best(tools.size());
    for (Measure &m : best) {
        m.seconds = 1e9;
    }
    for (int r = 0; r <= repeats; ++r) {
        for (size_t t = 0; t < tools.size(); ++t) {
            const Measure one = RunTool(tools[t], flash, images);
            if (!one.ok()) {
                best[t].Fail(one.failure);
            }
            best[t].peakKiB = std::max(best[t].peakKiB, one.peakKiB);
            if (r > 0) {
                best[t].seconds = std::min(best[t].seconds, one.seconds);
            }
        }
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::string(argv[1]) == "--measure") {
        return MeasureMain(argv + 2);
    }
    const int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const std::optional<std::vector<std::string>> writers = ReadWriters();
    if (!writers || !Isolate() || !InstallWriters(*writers)) {
        return 1;
    }
    NorFlash flash(vela::appliance::SixPartitionLayout(kEraseBlock, {kPartitionBlocks, kPartitionBlocks,
                                                                     kPartitionBlocks, 1, 1, 1}));
    std::string error;
    vela::appliance::FlashServer server =
        vela::appliance::FlashServer::Start(flash, std::string(kWorkDir) + "/mtd", &error);
    if (!server.running()) {
        fprintf(stderr, "flash_bench: %s\n", error.c_str());
        return 1;
    }
    const std::vector<std::string> images = MakeImages();
    printf("Three partitions of %u KiB (erase block %u KiB), best of %d\n\n", kPartitionSize / 1024,
           kEraseBlock / 1024, repeats);
    printf("%-8s %10s %15s %15s\n", "writer", "time [s]", "time / floor", "peak RSS [KiB]");
    const std::vector<Tool> tools = Tools();
    const std::vector<Measure> results = Bench(tools, flash, images, repeats);
    int status = 0;
    for (size_t t = 0; t < tools.size(); ++t) {
        if (!results[t].ok()) {
            printf("%-8s failed: %s\n", tools[t].name, results[t].failure.c_str());
            status = 1;
            continue;
        }
        // Without a floor there is nothing to divide by.
        char szRatio[32] = "-";
        if (results[0].ok()) {
            snprintf(szRatio, sizeof(szRatio), "%.2f", results[t].seconds / results[0].seconds);
        }
        printf("%-8s %10.3f %15s %15ld\n", tools[t].name, results[t].seconds, szRatio, results[t].peakKiB);
    }
    if (status == 0) {
        printf("\nupdater / flashcp: %.2f\n", results[1].seconds / results[2].seconds);
    }
    server.Stop();
    return status;
}
