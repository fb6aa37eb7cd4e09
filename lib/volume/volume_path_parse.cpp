/*
 * Classifies a path by its leading volume prefix and reads its volume number. MatchPrefix takes
 * the first table row whose text begins the path, so the row order decides the kind. Numbered
 * kinds also require the rest to be digits, then the end or "/".
 */
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <syslog.h>

#include "core/saturated_int32.h"
#include "core/vlibc_error.h"
#include "volume/vela_volume.h"

namespace {
constexpr const char kSourceName[] = "volume_path_parse";

struct VOLUME_PREFIX {
    std::string_view prefix;
    int32_t type;
    bool fNumbered;  // digits, then the end or "/"
};

// "/volume", a prefix of all the others, comes last.
constexpr VOLUME_PREFIX kVolumePrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

bool IsNumberedRest(const char *szRest)
{
    while (isdigit(static_cast<unsigned char>(*szRest))) {
        ++szRest;
    }
    // "/volume12/share" passes, while "/volume1a" fails.
    return *szRest == '\0' || *szRest == '/';
}

const VOLUME_PREFIX *MatchPrefix(const char *szPath)
{
    for (const VOLUME_PREFIX &row : kVolumePrefixes) {
        // This is a prefix test only, so "/volumeUSB3" takes the USB row with no digit check, and
        // "/volume1" falls through the longer rows first.
        if (strncmp(szPath, row.prefix.data(), row.prefix.size()) == 0) {
            return &row;
        }
    }
    return nullptr;
}
}  // namespace

int VELAVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo)
{
    if (szPath == nullptr || pInfo == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const VOLUME_PREFIX *pRow = MatchPrefix(szPath);
    const char *szRest = pRow != nullptr ? szPath + pRow->prefix.size() : nullptr;
    if (pRow == nullptr || (pRow->fNumbered && !IsNumberedRest(szRest))) {
        syslog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", kSourceName, __LINE__, szPath);
        return 0;
    }
    pInfo->number = vela::SaturatedInt32(szRest);
    pInfo->type = pRow->type;
    return 1;
}
