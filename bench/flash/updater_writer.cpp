// The updater's flash writer on the benchmark's three partitions, as the
// update run calls it after the plan. Usage: flash_bench_updater MTD_DIR IMAGE_DIR
// (MTD_DIR holds mtd0 to mtd5). Exit status 0 when the writer succeeded.
#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_layout.h"
#include "updater/flash/flash_plan.h"
#include "updater/flash/flash_writer.h"
#include "updater/common/run_state.h"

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
    const FIS_DIRECTORY_RECORD directory[1] = {};
    return UPDTDoPatch(directory, 1) == 0 ? 0 : 1;
}
