#include <cstring>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <syslog.h>

#include "system/vela_system.h"

namespace {

constexpr const char kSourceName[] = "lib/system/system_patch_file_get";
// The line numbers under which support staff know these messages.
constexpr int kLineBadParameters = 62;
constexpr int kLineOpenFailed = 67;
constexpr int kLineNoRoom = 90;

constexpr int kBadParameters = -1;
constexpr int kOpenFailed = -5;
constexpr int kNoRoom = -7;

// Files the updater places by other means than the recovery patch copy.
constexpr std::string_view kExcludedNames[] = {
    "hda1.tgz", "indexdb.txz", "velahdpack_img.txz", "checksum.vela", "RedBoot.msys",
};

struct DirCloser {
    void operator()(DIR *pDir) const { closedir(pDir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool IsListed(const struct dirent &entry)
{
    if (entry.d_type != DT_REG) {
        return false;
    }
    for (std::string_view excluded : kExcludedNames) {
        if (excluded == entry.d_name) {
            return false;
        }
    }
    return true;
}

}  // namespace

int VELASystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[CB_PATCH_FILE_NAME], size_t cbPathInfo,
                           int32_t *pcFiles)
{
    if (szDir == nullptr || rgszPathInfo == nullptr || cbPathInfo == 0 || pcFiles == nullptr) {
        syslog(LOG_ERR, "%s:%d parameter cannot be NULL", kSourceName, kLineBadParameters);
        return kBadParameters;
    }
    UniqueDir dir(opendir(szDir));
    if (!dir) {
        syslog(LOG_ERR, "%s:%d failed to open %s directory", kSourceName, kLineOpenFailed, szDir);
        return kOpenFailed;
    }
    // Only whole slots count, and a name is never cut: a cut name would
    // copy some other file, or none, into the recovery patch.
    const size_t cSlots = cbPathInfo / CB_PATCH_FILE_NAME;
    *pcFiles = 0;
    while (const struct dirent *pEntry = readdir(dir.get())) {
        if (!IsListed(*pEntry)) {
            continue;
        }
        size_t cchName = strlen(pEntry->d_name);
        if (static_cast<size_t>(*pcFiles) >= cSlots || cchName >= CB_PATCH_FILE_NAME) {
            syslog(LOG_ERR, "%s:%d not enough space for rgszPathInfo[][]", kSourceName, kLineNoRoom);
            return kNoRoom;
        }
        memcpy(rgszPathInfo[*pcFiles], pEntry->d_name, cchName + 1);
        ++*pcFiles;
    }
    return 0;
}
