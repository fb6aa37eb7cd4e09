#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include "core/vlibc_error.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "file_enum_dir";

struct DirCloser {
    void operator()(DIR *pDir) const { closedir(pDir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool IsDot(const char *szName)
{
    return strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0;
}

// Whether the entry (symbolic links followed) is of a wanted kind; an
// entry whose status cannot be had, a dangling link for one, is not.
bool IsWantedKind(DIR *pDir, const char *szName, int flags)
{
    struct stat st;
    if (fstatat(dirfd(pDir), szName, &st, 0) != 0) {
        return false;
    }
    return ((flags & FILE_ENUM_DIR) && S_ISDIR(st.st_mode)) ||
           ((flags & FILE_ENUM_REG) && S_ISREG(st.st_mode));
}

}  // namespace

int VLIBCFileEnumDir(const char *szDir, const char *szPattern, STR_LIST **ppList, int flags)
{
    if (szDir == nullptr || ppList == nullptr || *ppList == nullptr || flags < 0) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueDir pDir(opendir(szDir));
    if (pDir == nullptr) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    if ((flags & (FILE_ENUM_DIR | FILE_ENUM_REG)) == 0) {
        flags |= FILE_ENUM_DIR | FILE_ENUM_REG;
    }
    while (const dirent *pEntry = readdir(pDir.get())) {
        const char *szName = pEntry->d_name;
        if (IsDot(szName) || !IsWantedKind(pDir.get(), szName, flags)) {
            continue;
        }
        if (szPattern != nullptr && !VLIBCFileLineMatch(szName, szPattern, flags)) {
            continue;
        }
        // A short list must not pass for the whole directory.
        if (VLIBCListAppend(ppList, szName) < 0) {
            return -1;
        }
    }
    return (*ppList)->count;
}
