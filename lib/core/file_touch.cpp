#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/own_file.h"
#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "file_touch";
constexpr mode_t kCreateMode = 0666;  // narrowed by the process's umask

bool IsOwnSoleName(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && vela::IsOwnSoleFile(st);
}
}  // namespace

int VLIBCFileTouch(const char *szPath)
{
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", kSourceName, __LINE__);
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The markers live in "/tmp": a link, a FIFO, a second name of another
    // file or another user's file at the name is never opened, let alone
    // followed; the name goes (a directory stays and fails) and a file of
    // our own is made in its place.
    struct stat st;
    if (lstat(szPath, &st) == 0) {
        if (vela::IsOwnSoleFile(st)) {
            return 0;  // its times stay as they are
        }
        (void)unlink(szPath);
    }
    vela::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                           kCreateMode));
    // A file of our own that appeared meanwhile keeps its content.
    if (!fd.valid() && !(errno == EEXIST && IsOwnSoleName(szPath))) {
        syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", kSourceName, __LINE__, szPath);
        return -1;
    }
    return 0;
}
