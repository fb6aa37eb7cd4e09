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
        return 0;
    }
    // Never truncating: a file that appears between the check and the open
    // keeps its content. Non-blocking, so a FIFO without reader fails
    // instead of hanging.
    vela::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, kCreateMode));
    if (!fd.valid()) {
        syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", kSourceName, __LINE__, szPath);
        return -1;
    }
    return 0;
}
