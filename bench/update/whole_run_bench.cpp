// A whole update of an MTD model on the emulated appliance (a 2 MiB boot
// loader, 3 MiB kernel, 8 MiB ramdisk and a system archive of about
// 100 MiB, extracted or moved), run by the updater and, as the reference,
// by hand with the same tools: flashcp per partition, xz -d (or mv) and
// cksum, in the same appliance, with the progress file on tmpfs as on the
// appliance. Prints the wall time of each and their ratio, the updater's
// own peak RSS (read when it exits, without its children's), and the CPU
// time spent in the updater against that of the programs it runs.
// Runs as root. Usage: whole_run_bench [REPEATS]
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/sample_package.h"
#include "appliance/sandbox.h"
#include "appliance/volumes.h"
#include "nor_flash.h"
#include "support/files.h"

namespace {

using namespace vela::appliance;
namespace fs = std::filesystem;

constexpr const char kUpdaterPath[] = "/upd@te/updater";
constexpr const char kFlashcp[] = "/usr/sbin/flashcp";
constexpr const char kXz[] = "/usr/bin/xz";
constexpr const char kMv[] = "/bin/mv";
constexpr const char kCksum[] = "/usr/bin/cksum";
constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kBlock = 0x20000;
constexpr int kRunTimeoutMs = 20 * 60 * 1000;

constexpr const char *kEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};

// The package's images over older ones of three quarters of their partition.
const std::vector<PackageImage> kImages = {
    {"RedBoot", "RedBoot.msys", "/dev/mtd0", 2 * kMiB + kMiB / 4, 2 * kMiB},
    {"zImage", "zImage", "/dev/mtd1", 3 * kMiB, 3 * kMiB},
    {"rd.gz", "rd.bin", "/dev/mtd2", 6 * kMiB + 3 * kMiB / 4, 8 * kMiB},
};
// Erase blocks of the six partitions: room for each image and some spare.
constexpr std::array<uint32_t, kFlashDevices> kPartitionBlocks = {24, 32, 72, 1, 1, 1};
constexpr uint32_t kSpareBlocks = 2;
// The system archive: mostly data that does not compress (images, binaries)
// and some text, so that the xz file is about 100 MiB.
constexpr ArchiveShape kArchive = {
    .randomFiles = 6, .cbRandomFile = 16 * kMiB, .textFiles = 8, .textLines = 14000, .xzLevel = 0};

// What one run took, as the measuring process inside the appliance saw it.
struct Measure {
    double wall = 0;       // seconds
    double ownCpu = 0;     // the updater's own user and system time
    double childCpu = 0;   // that of the programs it (or the hand) ran
    long peakKiB = 0;      // the updater's own peak RSS; by hand: the largest tool's
    int status = -1;
    bool flashOk = false;
};

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The updater's own figures while it stops at its exit: peak RSS, and the
// CPU time of itself and of the children it waited for.
void ReadExitFigures(pid_t pid, Measure *pMeasure)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            pMeasure->peakKiB = atol(line.c_str() + 6);
        }
    }
    const std::string stat = vela::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> words((std::istream_iterator<std::string>(fields)), {});
    // After the name: state is field 3; utime, stime, cutime, cstime are 14 to 17.
    if (words.size() > 14) {
        const double tick = double(sysconf(_SC_CLK_TCK));
        pMeasure->ownCpu = (atof(words[11].c_str()) + atof(words[12].c_str())) / tick;
        pMeasure->childCpu = (atof(words[13].c_str()) + atof(words[14].c_str())) / tick;
    }
}

// In the appliance: runs the updater traced only for its exit, so that its
// own figures can be read before it is gone.
int MeasureUpdater(const std::vector<std::string> &args)
{
    unlink("/tmp/update.progress");  // a plain file on the appliance's tmpfs
    std::vector<char *> argv = {const_cast<char *>(kUpdaterPath)};
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    Measure m;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(kUpdaterPath, argv.data(), const_cast<char **>(kEnv));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        return 1;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int signal = WSTOPSIG(status);
        if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
            ReadExitFigures(pid, &m);
            signal = 0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, signal);
    }
    m.wall = Seconds(start);
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    printf("%.6f %.6f %.6f %ld %d\n", m.wall, m.ownCpu, m.childCpu, m.peakKiB, m.status);
    return 0;
}

// In the appliance: the same work by hand, one tool after the other.
int MeasureByHand(bool fExtract)
{
    const std::string package = kPackageDir;
    const std::string volume = kVolume;
    struct Step {
        std::vector<std::string> argv;
        std::string out;  // standard output to this file; empty: /dev/null
        std::string cwd = "/";
    };
    std::vector<Step> steps;
    for (const PackageImage &image : kImages) {
        steps.push_back({{kFlashcp, package + "/" + image.szFile, image.szDevice}, "", "/"});
    }
    if (fExtract) {
        steps.push_back({{kXz, "-d", "-c", package + "/hda1.tgz"}, volume + "/VelaUpgrade.tar"});
        steps.push_back({{kCksum, "-o", "3", "VelaUpgrade.tar"}, "", volume});
    } else {
        steps.push_back({{kMv, "-f", package + "/hda1.tgz", volume + "/VelaUpgrade.tar.gz"}, "", "/"});
        steps.push_back({{kCksum, "-o", "3", "VelaUpgrade.tar.gz"}, "", volume});
    }
    Measure m;
    m.status = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Step &step : steps) {
        std::vector<char *> argv;
        for (const std::string &word : step.argv) {
            argv.push_back(const_cast<char *>(word.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(step.out.empty() ? "/dev/null" : step.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || chdir(step.cwd.c_str()) != 0) {
                _exit(126);
            }
            execve(argv[0], argv.data(), const_cast<char **>(kEnv));
            _exit(127);
        }
        int status = 0;
        rusage usage = {};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
            return 1;
        }
        m.childCpu += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        m.peakKiB = std::max(m.peakKiB, long(usage.ru_maxrss));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            fprintf(stderr, "%s failed\n", argv[0]);
            break;
        }
    }
    m.wall = Seconds(start);
    printf("%.6f %.6f %.6f %ld %d\n", m.wall, m.ownCpu, m.childCpu, m.peakKiB, m.status);
    return 0;
}

struct Variant {
    const char *szName;
    bool fExtract;
};

// A fresh appliance with the old flash and the package; one measured run.
Measure RunOnce(const Package &package, const Variant &variant, bool fUpdater)
{
    NorFlash flash(OldFlash(kBlock, kPartitionBlocks, kSpareBlocks, kImages));
    Sandbox sandbox;
    Storage storage;
    // Too small for the extraction: the updater moves the archive.
    const uint64_t cbVolume =
        variant.fExtract ? package.cbArchiveExtracted + 64 * kMiB : package.File("hda1.tgz").size() + 16 * kMiB;
    Measure m;
    if (!PrepareModel(sandbox, storage, flash, package, VELA_UPDATER_PATH, cbVolume)) {
        std::cerr << "whole_run_bench: " << storage.error() << sandbox.error() << "\n";
        return m;
    }
    RunOptions options;
    options.timeoutMs = kRunTimeoutMs;
    const std::vector<std::string> args = variant.fExtract ? std::vector<std::string>{"-x"} : std::vector<std::string>{};
    const bool fExtract = variant.fExtract;
    const RunResult r = sandbox.RunFunction(
        [&] { return fUpdater ? MeasureUpdater(args) : MeasureByHand(fExtract); }, options);
    if (r.exitStatus != 0 ||
        sscanf(r.out.c_str(), "%lf %lf %lf %ld %d", &m.wall, &m.ownCpu, &m.childCpu, &m.peakKiB, &m.status) != 5) {
        std::cerr << "whole_run_bench: the measured run ended badly: " << r.err << "\n";
        m.status = -1;
        return m;
    }
    m.flashOk = HoldsImages(flash, package, kImages, false);
    const char *szPlaced = variant.fExtract ? "/volume1/VelaUpgrade.tar" : "/volume1/VelaUpgrade.tar.gz";
    std::error_code ec;
    m.flashOk = m.flashOk && fs::exists(sandbox.HostPath(szPlaced), ec);
    if (m.status != 0 || !m.flashOk) {
        std::cerr << "whole_run_bench: " << (fUpdater ? "updater" : "by hand") << " (" << variant.szName
                  << "): status " << m.status << (m.flashOk ? "" : ", flash or volume not as expected") << "\n"
                  << r.err;
    }
    return m;
}

}  // namespace

int main(int argc, char **argv)
{
    const int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    try {
        Package package;
        if (std::string error; !MakePackage(kImages, kArchive, VELA_UPDATER_PATH, &package, &error)) {
            std::cerr << "whole_run_bench: cannot make the package: " << error << "\n";
            return 1;
        }
        printf("Whole MTD update: RedBoot.msys 2 MiB, zImage 3 MiB, rd.bin 8 MiB, hda1.tgz %.1f MiB "
               "(unpacks to %.1f MiB); best wall time of %d\n",
               double(package.File("hda1.tgz").size()) / double(kMiB), double(package.cbArchiveExtracted) / double(kMiB),
               repeats);
        printf("by hand: flashcp per partition, then xz -d (extract) or mv (move), then cksum\n\n");
        printf("%-8s %-8s %9s %9s %13s %15s %15s\n", "archive", "run", "wall [s]", "/ hand", "own CPU [s]",
               "child CPU [s]", "peak RSS [KiB]");
        int status = 0;
        for (const Variant &variant : {Variant{"extract", true}, Variant{"move", false}}) {
            Measure best[2];
            best[0].wall = best[1].wall = 1e9;
            for (int r = 0; r < repeats; ++r) {
                for (int who = 0; who < 2; ++who) {
                    const Measure m = RunOnce(package, variant, who == 1);
                    if (m.status != 0 || !m.flashOk) {
                        status = 1;
                    }
                    if (m.wall < best[who].wall) {
                        best[who] = m;
                    }
                }
            }
            printf("%-8s %-8s %9.3f %9.2f %13s %15.3f %15ld\n", variant.szName, "by hand", best[0].wall, 1.0, "-",
                   best[0].childCpu, best[0].peakKiB);
            printf("%-8s %-8s %9.3f %9.2f %13.3f %15.3f %15ld\n", variant.szName, "updater", best[1].wall,
                   best[1].wall / best[0].wall, best[1].ownCpu, best[1].childCpu, best[1].peakKiB);
        }
        printf("\nown CPU: the updater itself; child CPU: the programs it ran (by hand: the tools);\n"
               "peak RSS: the updater's own, read at its exit (by hand: the largest tool's).\n");
        return status;
    } catch (const std::exception &e) {
        std::cerr << "whole_run_bench: " << e.what() << "\n";
        return 1;
    }
}
