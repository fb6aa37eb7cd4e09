// The updater's flash writer on the benchmark's three partitions, as the
// update run calls it after the plan. Usage: flash_bench_updater MTD_DIR IMAGE_DIR
// (MTD_DIR holds mtd0 to mtd5). Exit status 0 when the writer succeeded;
// otherwise the first line of the standard error output is the last line
// the writer logged, which names what went wrong.
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_layout.h"
#include "core/scoped.h"
#include "updater/flash/flash_plan.h"
#include "updater/flash/flash_writer.h"
#include "updater/common/run_state.h"

namespace {

constexpr const char kLogIdent[] = "flash_bench_updater";

// The writer reports only through syslog, and the benchmark has no syslog:
// its lines are copied to a memory file standing in for the standard error
// output while it runs.
class LogCapture {
public:
    LogCapture() : log_(memfd_create("writer-log", MFD_CLOEXEC)), stderr_(dup(STDERR_FILENO))
    {
        if (log_.valid() && stderr_.valid() && dup2(log_.get(), STDERR_FILENO) >= 0) {
            openlog(kLogIdent, LOG_PERROR, LOG_USER);
        }
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture() { Restore(); }

    // Puts the standard error output back and returns the last line logged,
    // without the name syslog puts before it.
    std::string Restore()
    {
        if (!stderr_.valid()) {
            return "";
        }
        closelog();
        dup2(stderr_.get(), STDERR_FILENO);
        stderr_.reset();
        std::string text;
        char buffer[4096];
        for (ssize_t got; log_.valid() && (got = pread(log_.get(), buffer, sizeof(buffer), off_t(text.size()))) > 0;) {
            text.append(buffer, size_t(got));
        }
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::string last = text.substr(text.rfind('\n') + 1);
        const std::string prefix = std::string(kLogIdent) + ": ";
        return last.rfind(prefix, 0) == 0 ? last.substr(prefix.size()) : last;
    }

private:
    vela::UniqueFd log_;
    vela::UniqueFd stderr_;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s MTD_DIR IMAGE_DIR\n", argv[0]);
        return 2;
    }
    static std::string devices[kMtdPartitions];
    std::copy(std::begin(kMtdPatchInfo), std::end(kMtdPatchInfo), grgPatchInfo);
    gcPatchInfo = kMtdPartitions;
    for (int i = 0; i < kMtdPartitions; ++i) {
        devices[i] = std::string(argv[1]) + "/mtd" + std::to_string(i);
        grgMtdDeviceMap[i] = {kMtdDeviceMap[i].name, devices[i].c_str()};
    }
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", devices[kMtdPartitions - 1].c_str());
    if (snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", argv[2]) >= int(sizeof(gszPatchDir))) {
        return 2;
    }
    // What the plan leaves for a package that carries the three images.
    for (int i = 0; i < vela::bench::kWrittenPartitions; ++i) {
        grgPatchInfo[i].start = uint32_t(i) * vela::bench::kPartitionSize;
        grgPatchInfo[i].size = vela::bench::kPartitionSize;
        grgPatchInfo[i].datalen = int32_t(vela::bench::kPartitionSize);
        grgPatchInfo[i].fneedupdate = 1;
    }
    gEraseBlockSize = vela::bench::kEraseBlock;
    // The flash directory the plan came from: the three partitions, with
    // the directory's own record behind them, where the flash ends.
    FIS_DIRECTORY_RECORD directory[vela::bench::kWrittenPartitions + 1] = {};
    for (int i = 0; i <= vela::bench::kWrittenPartitions; ++i) {
        const PATCH_INFO &row = grgPatchInfo[i < vela::bench::kWrittenPartitions ? i : kMtdPartitions - 1];
        snprintf(directory[i].name, sizeof(directory[i].name), "%s", row.part);
        directory[i].flash_base = uint32_t(i) * vela::bench::kPartitionSize;
        directory[i].size = i < vela::bench::kWrittenPartitions ? vela::bench::kPartitionSize : vela::bench::kEraseBlock;
    }
    LogCapture capture;
    const int result = UPDTDoPatch(directory, vela::bench::kWrittenPartitions + 1);
    const std::string lastLine = capture.Restore();
    if (result != 0) {
        fprintf(stderr, "UPDTDoPatch returned %d; last logged: %s\n", result, lastLine.c_str());
        return 1;
    }
    return 0;
}
