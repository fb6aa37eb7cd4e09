// The least any writer has to do: erase each partition in 512 KiB steps,
// write its image in 16 KiB chunks and compare it in 8 KiB chunks, with no
// progress records, no retries and no directory entry.
// Usage: flash_bench_floor MTD_DIR IMAGE_DIR. Exit status 0 on success.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_layout.h"
#include "mtd/vela_mtd.h"

namespace {

// 512 KiB, four erase blocks of 128 KiB, so a 4 MiB partition takes eight erase calls.
constexpr uint32_t kEraseStep = 0x80000;
constexpr size_t kWriteChunk = 16384;
constexpr size_t kVerifyChunk = 8192;

bool Erase(const std::string &device)
{
    const int fd = open(device.c_str(), O_RDWR);
    mtd_info_user info = {};
    bool ok = fd >= 0 && ioctl(fd, VELA_MEMGETINFO, &info) == 0;
    // The size comes from the device itself; if open or the info query fails, ok is false and no
    // erase is issued.
    for (uint32_t at = 0; ok && at < info.size; at += kEraseStep) {
        // The last step is clipped to what is left: a size of 640 KiB would erase 512 KiB, then
        // 128 KiB.
        erase_info_user range = {at, info.size - at < kEraseStep ? info.size - at : kEraseStep};
        ok = ioctl(fd, VELA_MEMERASE, &range) == 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

bool Write(const std::string &image, const std::string &device)
{
    const int in = open(image.c_str(), O_RDONLY);
    const int out = open(device.c_str(), O_WRONLY);
    // Static, so the 16 KiB buffer does not sit on the stack.
    static char buffer[kWriteChunk];
    bool ok = in >= 0 && out >= 0;
    for (ssize_t got; ok && (got = read(in, buffer, sizeof(buffer))) != 0;) {
        // A short write counts as failure; there is no retry.
        ok = got > 0 && write(out, buffer, size_t(got)) == got;
    }
    close(in);
    close(out);
    return ok;
}

bool Verify(const std::string &image, const std::string &device)
{
    const int in = open(image.c_str(), O_RDONLY);
    const int dev = open(device.c_str(), O_RDONLY);
    static char expected[kVerifyChunk];
    static char actual[kVerifyChunk];
    bool ok = in >= 0 && dev >= 0;
    for (ssize_t got; ok && (got = read(in, expected, sizeof(expected))) != 0;) {
        // Only as many device bytes as the image chunk held are compared.
        ok = got > 0 && read(dev, actual, size_t(got)) == got && memcmp(expected, actual, size_t(got)) == 0;
    }
    close(in);
    close(dev);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s MTD_DIR IMAGE_DIR\n", argv[0]);
        // Usage errors exit with 2, apart from the 1 of a failed partition.
        return 2;
    }
    for (int i = 0; i < vela::bench::kWrittenPartitions; ++i) {
        const std::string device = std::string(argv[1]) + "/mtd" + std::to_string(i);
        const std::string image = std::string(argv[2]) + "/" + vela::bench::kImageFiles[i];
        // Erase must come first, since NOR programming only clears bits; the first failing step
        // stops the run, leaving later partitions untouched.
        if (!Erase(device) || !Write(image, device) || !Verify(image, device)) {
            fprintf(stderr, "%s: failed on %s\n", argv[0], device.c_str());
            return 1;
        }
    }
    return 0;
}
