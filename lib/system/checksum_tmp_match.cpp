#include <array>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/own_file.h"
#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "system/checksum_internal.h"

namespace {

constexpr size_t kCbLine = 512;

}  // namespace

int VELAChecksumTmpMatch(const char *szCrc, const char *szSize)
{
    if (szCrc == nullptr || szSize == nullptr) {
        return ERR_BAD_PARAMETERS;
    }
    // Anyone may put a name in "/tmp": a FIFO or a device there answers at
    // once, and only a reference line that this program's user wrote, in a
    // file no other name shares, can make a match.
    vela::UniqueFd fd(open(SZF_CKSUM_TMP, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ERR_OPEN_FAILED;
    }
    if (!vela::IsOwnSoleFile(st)) {
        return ERR_CHECKSUM_MISMATCH;
    }
    vela::UniqueFile file(fdopen(fd.get(), "r"));
    if (!file) {
        return ERR_OPEN_FAILED;
    }
    fd.release();
    std::array<char, kCbLine> line{};
    if (fgets(line.data(), static_cast<int>(line.size()), file.get()) == nullptr) {
        return ERR_CHECKSUM_MISMATCH;
    }
    return vela::checksum::ReferenceMatches(vela::checksum::LineText(line.data()), szCrc, szSize)
               ? 0
               : ERR_CHECKSUM_MISMATCH;
}
