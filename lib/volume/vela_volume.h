// Kinds and numbers of data volumes, read from their paths.
#pragma once

#include <cstdint>

enum VOLUME_TYPE : int32_t {
    VOLUME_TYPE_INTERNAL = 1,  // "/volume<n>" and its snapshots
    VOLUME_TYPE_X = 2,
    VOLUME_TYPE_USB = 4,
    VOLUME_TYPE_SATA = 8,
    VOLUME_TYPE_GLUSTER = 64,
};

struct VOLUME_PATH_INFO {
    int32_t number;
    int32_t type;  // VOLUME_TYPE
};

struct VOLUME_ROOT_INFO {
    char szRoot[128];
    int32_t type;  // VOLUME_TYPE
};

// 1 with *pInfo filled when szPath names a supported volume, 0 when not,
// -1 for a NULL argument.
int VELAVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);

// 0 with *pRoot filled when szPath lies on a known volume or share; -1
// otherwise, also when the root would not fit its field.
int VELAVolumePathRootGet(const char *szPath, VOLUME_ROOT_INFO *pRoot);
