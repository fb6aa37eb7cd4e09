/*
 * 1 only for a regular file at szPath, links followed; anything else, NULL included, gives 0.
 */
#include <sys/stat.h>

#include "core/vlibc_file.h"

int VLIBCFileExist(const char *szPath)
{
    struct stat st;
    if (szPath == nullptr || stat(szPath, &st) != 0) {
        return 0;
    }
    return S_ISREG(st.st_mode) ? 1 : 0;
}
