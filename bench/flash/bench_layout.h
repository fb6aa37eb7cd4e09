// The flash of the benchmark: the six partitions of the appliance, the
// first three of 4 MiB, each written with an image that fills it.
#pragma once

#include <cstdint>

namespace vela::bench {

inline constexpr uint32_t kEraseBlock = 0x20000;
inline constexpr uint32_t kPartitionBlocks = 32;
inline constexpr uint32_t kPartitionSize = kEraseBlock * kPartitionBlocks;
inline constexpr int kWrittenPartitions = 3;
// Image files of the three partitions, as the package names them.
inline constexpr const char *kImageFiles[kWrittenPartitions] = {"RedBoot.msys", "zImage", "rd.bin"};

}  // namespace vela::bench
