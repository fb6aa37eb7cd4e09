// TEMPORARY: the directory creation of the file-system area is being added
// on another branch; this declaration goes once fs/vela_fs.h is in.
#pragma once

#include <cstdint>
#include <sys/types.h>

int VELAFSMkdirP(const char *szPath, const char **pszStop, int32_t fReplace, uid_t uid, gid_t gid,
                 mode_t mode);
