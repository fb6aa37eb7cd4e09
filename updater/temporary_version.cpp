// TEMPORARY: stands in for the version readers until they are merged; it
// only checks that the version files are there.
#include <string>
#include <unistd.h>

#include "updater/temporary_version.h"

int UPDTGetSysVersion(const char *szRoot, SYS_VERSION_INFO *, int *pResult)
{
    if (access((std::string(szRoot) + "/etc.defaults/VERSION").c_str(), R_OK) != 0) {
        *pResult = 6;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersion(const char *szDir, PATCH_VERSION_INFO *, int *pResult)
{
    if (access((std::string(szDir) + "/VERSION").c_str(), R_OK) != 0) {
        *pResult = 7;
        return -1;
    }
    return 0;
}
