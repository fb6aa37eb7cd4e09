// TEMPORARY: the version records' interface until the version readers are
// merged; delete this file and its .cpp then, and include updater/version.h.
#pragma once

#include <cstdint>

struct SYS_VERSION_INFO {
    int32_t major;
    int32_t minor;
    int32_t version;
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

struct PATCH_VERSION_INFO {
    char unique[129];
    char productversion[33];
    int32_t major;
    int32_t minor;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t version;
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t velahdpackimgextractsize;
};

int UPDTGetSysVersion(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pResult);
int UPDTGetPatchVersion(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pResult);
