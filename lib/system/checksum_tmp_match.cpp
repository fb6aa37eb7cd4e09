#include <array>
#include <cstdio>
#include <fcntl.h>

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
    vela::UniqueFd fd(open(SZF_CKSUM_TMP, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        return ERR_OPEN_FAILED;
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
