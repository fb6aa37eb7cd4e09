#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "system/checksum_internal.h"

namespace vela::checksum {
namespace {

constexpr int64_t kSampleBytes = 4;

// Entries without contents to sample get fixed values, so that a list can
// name them at all.
struct FixedSample {
    mode_t type;
    Sample sample;
};
constexpr FixedSample kFixedSamples[] = {
    {S_IFBLK, {117, 2552, 0}},
    {S_IFCHR, {130, 1814, 0}},
    {S_IFIFO, {51, 1824, 0}},
};
constexpr Sample kEmptySample = {0, 2767, 0};

bool FixedSampleOf(const struct stat &st, Sample &sample)
{
    for (const FixedSample &fixed : kFixedSamples) {
        if ((st.st_mode & S_IFMT) == fixed.type) {
            sample = fixed.sample;
            return true;
        }
    }
    if (st.st_size == 0) {
        sample = kEmptySample;
        return true;
    }
    return false;
}

// The generator is never seeded: every process draws the same sequence.
int64_t DrawPosition(int64_t size)
{
    return static_cast<int64_t>(random()) % size;
}

// Moves a position that leaves fewer than four bytes back, so that sampling
// again at the delivered position reads the same bytes.
int64_t PositionWithRoomToRead(int64_t position, int64_t size)
{
    if (position + (kSampleBytes - 1) < size) {
        return position;
    }
    if (position > kSampleBytes - 1) {
        return position - kSampleBytes;
    }
    return size > kSampleBytes - 1 ? size - kSampleBytes : 0;
}

int ReadSampleBytes(const char *szPath, int64_t position, int64_t size, int32_t &sum, int &sysErrno)
{
    // The entry was seen as a regular file: never follow a link or wait on
    // a FIFO that replaced it since.
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        sysErrno = errno;
        return ERR_OPEN_FAILED;
    }
    if (lseek(fd.get(), position, SEEK_SET) != position) {
        sysErrno = errno;
        return ERR_SEEK_FAILED;
    }
    std::array<unsigned char, kSampleBytes> bytes{};
    size_t cbWanted = static_cast<size_t>(std::min(size, kSampleBytes));
    const ssize_t cbRead = read(fd.get(), bytes.data(), cbWanted);
    if (cbRead != static_cast<ssize_t>(cbWanted)) {
        // Fewer bytes than asked: the file ends before the sample.
        sysErrno = cbRead < 0 ? errno : 0;
        return ERR_READ_FAILED;
    }
    sum = 0;
    for (unsigned char byte : bytes) {
        sum += byte;
    }
    return 0;
}

int TakeSample(const char *szPath, int64_t stored, bool fDrawPosition, Sample &sample, int &sysErrno)
{
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        sysErrno = errno;
        return ERR_STAT_FAILED;
    }
    if (FixedSampleOf(st, sample)) {
        return 0;
    }
    const int64_t size = st.st_size;
    int64_t position = (stored < 0 && fDrawPosition) ? DrawPosition(size) : stored - size;
    if (position < 0) {
        return ERR_OUT_OF_RANGE;
    }
    if (S_ISLNK(st.st_mode)) {
        sample = {position, static_cast<int32_t>(position), size};
        return 0;
    }
    position = PositionWithRoomToRead(position, size);
    int32_t sum = 0;
    int err = ReadSampleBytes(szPath, position, size, sum, sysErrno);
    if (err != 0) {
        return err;
    }
    sample = {position, sum, size};
    return 0;
}

}  // namespace

int SampleEntry(const char *szPath, int64_t stored, bool fDrawPosition, Sample &sample, int *pSysErrno)
{
    int sysErrno = 0;
    const int err = TakeSample(szPath, stored, fDrawPosition, sample, sysErrno);
    if (err != 0 && pSysErrno != nullptr) {
        *pSysErrno = sysErrno;
    }
    return err;
}

}  // namespace vela::checksum

int VELAChecksumSample(const char *szPath, int64_t *pPosition, int32_t *pSum, int64_t *pSize)
{
    if (szPath == nullptr || pPosition == nullptr || pSum == nullptr || pSize == nullptr) {
        return ERR_BAD_PARAMETERS;
    }
    vela::checksum::Sample sample{};
    int err = vela::checksum::SampleEntry(szPath, *pPosition, true, sample);
    if (err != 0) {
        return err;
    }
    *pPosition = sample.position;
    *pSum = sample.sum;
    *pSize = sample.size;
    return 0;
}
