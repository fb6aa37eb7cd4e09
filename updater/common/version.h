// Version records of an installed system and of the update package.
#pragma once

#include <cstdint>

inline constexpr const char kSysVersionFile[] = "/etc.defaults/VERSION";
inline constexpr const char kPatchVersionFile[] = "VERSION";

struct SYS_VERSION_INFO {
    int32_t major;
    int32_t minor;
    int32_t version;  // major * 100 + minor % 100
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
    int64_t extractsize;  // KB, like the three sizes below
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t velahdpackimgextractsize;
};

// The record of the system below szRoot ("/" or "/tmpRoot"). 0, or -1 with
// *pResult set to UPDT_RESULT_SYS_VERSION (version file) or
// UPDT_RESULT_SYS_UNIQUE ("unique" of the settings); -1 without a code for
// a NULL argument.
int UPDTGetSysVersion(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pResult);

// The record of the package in szDir. 0, or -1 with *pResult set to
// UPDT_RESULT_PATCH_VERSION ("VERSION") or UPDT_RESULT_PATCH_UNIQUE (its
// "unique"); -1 without a code for a NULL argument.
int UPDTGetPatchVersion(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pResult);
