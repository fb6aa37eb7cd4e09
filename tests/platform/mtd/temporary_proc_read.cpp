// TEMPORARY: a stand-in for the core library's retried read so these tests
// link before it lands. Delete this file (and its mention in
// tests/CMakeLists.txt) once lib/core defines VLIBCProcRead.
#include <cerrno>
#include <unistd.h>

#include "core/vlibc_proc.h"

ssize_t VLIBCProcRead(int fd, void *pBuf, size_t cb)
{
    const int saved = errno;
    ssize_t result = -1;
    if (fd >= 0 && pBuf != nullptr && cb != 0) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            errno = 0;
            result = read(fd, pBuf, cb);
            if (result != -1 || errno != EINTR) {
                break;
            }
        }
    }
    errno = saved;
    return result;
}
