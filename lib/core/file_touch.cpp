#include <cerrno>
#include <fcntl.h>
#include <syslog.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "file_touch";
constexpr mode_t kCreateMode = 0666;  // narrowed by the process's umask
}  // namespace

int VLIBCFileTouch(const char *szPath)
{
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", kSourceName, __LINE__);
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (VLIBCFileExist(szPath)) {
        return 0;  // its content and times stay as they are
    }
    // Only a new file is made: whatever else stands at the name (a link
    // that leads nowhere, a FIFO, a directory) is neither followed nor
    // opened, so nothing outside the name is created and nothing blocks.
    vela::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kCreateMode));
    if (!fd.valid()) {
        const int error = errno;
        // A regular file that another process made meanwhile is left as it is.
        if (error == EEXIST && VLIBCFileExist(szPath)) {
            return 0;
        }
        errno = error;
        syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", kSourceName, __LINE__, szPath);
        return -1;
    }
    return 0;
}
