/*
 * Reads up to cb bytes from fd after checking that fd is non-negative, pBuf non-null and cb above
 * zero; bad parameters give -1 and ERR_BAD_PARAMETERS.
 */
#include <unistd.h>

#include "core/proc_internal.h"
#include "core/vlibc_error.h"
#include "core/vlibc_proc.h"

namespace {
constexpr const char kSourceName[] = "proc_read";
}

ssize_t VLIBCProcRead(int fd, void *pBuf, size_t cb)
{
    vela::SavedErrno savedErrno;
    if (fd < 0 || pBuf == nullptr || cb == 0) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return vela::RetryInterrupted<ssize_t>([&] { return read(fd, pBuf, cb); },
                                           [](ssize_t n) { return n != -1; });
}
