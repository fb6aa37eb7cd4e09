#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc_error.h"

namespace {
constexpr const char kSourceName[] = "error_log_set";
}

int VLIBCErrorLogSet(const char *szPath, const char *szText)
{
    if (szPath == nullptr || szText == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // As "a+", but never a link's target and never a FIFO that would hold
    // the writer.
    int fd = open(szPath, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    FILE *pFile = fd >= 0 ? fdopen(fd, "a+") : nullptr;
    if (pFile == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    // Text and line feed go out as two writes; whatever reached the file
    // stays there. The stream is buffered, so a device that refuses the
    // bytes only says so at the flush: that counts as a failed write too.
    bool fWritten = fprintf(pFile, "%s", szText) >= 0 && fputc('\n', pFile) != EOF &&
                    fflush(pFile) == 0;
    if (!fWritten) {
        VLIBC_SET_ERROR(ERR_WRITE_FAILED);
        fclose(pFile);
        return -1;
    }
    fsync(fileno(pFile));
    fclose(pFile);
    return 0;
}
