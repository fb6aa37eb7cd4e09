// TEMPORARY stand-in for the directory creation of the file-system area,
// which is being added on another branch; only what the service
// configuration writer needs (replace, owner, exact mode). Compiles to
// nothing once the real one is in, and goes then.
#if !__has_include("fs/vela_fs.h")
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_fs_pending.h"

namespace {
constexpr const char kSourceName[] = "fs_mkdir_p";
}

int VELAFSMkdirP(const char *szPath, const char **pszStop, int32_t fReplace, uid_t uid, gid_t gid, mode_t mode)
{
    if (szPath == nullptr || *szPath == '\0') {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const mode_t saved = umask(0);
    std::string path(szPath);
    size_t cut = path[0] == '/' ? 1 : 0;
    int result = 0;
    for (;; ++cut) {
        if (cut < path.size() && path[cut] != '/') {
            continue;
        }
        const bool fLast = cut >= path.size() - 1;
        std::string prefix = path.substr(0, cut);
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (fReplace == 0) {
                VLIBC_SET_ERROR(fLast ? ERR_ALREADY_EXISTS : ERR_NOT_DIRECTORY);
                errno = fLast ? EEXIST : ENOTDIR;
                result = -1;
                break;
            }
            unlink(prefix.c_str());
        }
        if (mkdir(prefix.c_str(), mode) == 0) {
            int unused = chown(prefix.c_str(), uid, gid);
            (void)unused;
        } else if (errno != EEXIST) {
            VLIBC_SET_ERROR(ERR_MKDIR_FAILED);
            result = -1;
            break;
        }
        if (fLast) {
            break;
        }
    }
    if (pszStop != nullptr) {
        *pszStop = szPath + (cut < path.size() ? cut : path.size());
    }
    umask(saved);
    return result;
}
#endif
