#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>
#include <sys/stat.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_enum";
// Room for the directory and any file name, so no path is ever cut.
constexpr int kPathSize = PATH_MAX;
constexpr int kListSize = 1024;
constexpr std::string_view kCfgEnding = ".cfg";
constexpr mode_t kErrorDirMode = 0755;

// "<dir>/<name>" in szPath; false when it does not fit, since a cut path
// would name some other file.
bool JoinPath(char (&szPath)[kPathSize], const char *szDir, const char *szName)
{
    int cch = snprintf(szPath, sizeof(szPath), "%s/%s", szDir, szName);
    return cch >= 0 && cch < static_cast<int>(sizeof(szPath));
}

void MoveAside(const char *szPath, const char *szName)
{
    char szDest[kPathSize];
    if (!JoinPath(szDest, SZD_SERVICE_CFG_ERROR, szName)) {
        return;
    }
    // Also logged when the directory exists already: the move is tried anyway.
    if (mkdir(SZD_SERVICE_CFG_ERROR, kErrorDirMode) != 0) {
        SERVICECFG_LOG("Failed to mkdir [%s] errno=%d/%m", SZD_SERVICE_CFG_ERROR, errno);
    }
    if (rename(szPath, szDest) != 0) {
        SERVICECFG_LOG("Failed to move file [%s] to [%s] errno=%d/%m", szPath, szDest, errno);
    }
}

// Lists the file szName when it is valid and moves it aside otherwise.
// False only when the list cannot take the path.
bool TakeFile(const char *szName, STR_LIST **ppList)
{
    char szPath[kPathSize];
    if (!std::string_view(szName).ends_with(kCfgEnding) || !JoinPath(szPath, SZD_SERVICE_CFG_BASE, szName)) {
        return true;
    }
    if (VELAServiceCfgValidate(szPath) != 0) {
        MoveAside(szPath, szName);
        return true;
    }
    return VLIBCListAppend(ppList, szPath) >= 0;
}
}  // namespace

int VELAServiceCfgEnum(STR_LIST **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vela::UniqueList names(kListSize);
    if (!names ||
        VLIBCFileEnumDir(SZD_SERVICE_CFG_BASE, nullptr, names.address(), FILE_ENUM_REG) < 0) {
        return -1;
    }
    for (int i = 0; i < names.count(); ++i) {
        if (!TakeFile(VLIBCListGet(names.get(), i), ppList)) {
            return -1;
        }
    }
    return 0;
}
