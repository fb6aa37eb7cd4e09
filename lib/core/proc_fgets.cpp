/*
 * fgets that repeats a call interrupted by a signal, for at most three attempts, and leaves errno
 * as it was on entry.
 */
#include <cstdio>

#include "core/proc_internal.h"
#include "core/vlibc_error.h"
#include "core/vlibc_proc.h"

namespace {
constexpr const char kSourceName[] = "proc_fgets";
}

char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *pStream)
{
    // errno is restored on every return, so failures show only through the library error and the
    // NULL result.
    vela::SavedErrno savedErrno;
    if (szBuf == nullptr || cbBuf <= 0 || pStream == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return vela::RetryInterrupted<char *>([&] { return fgets(szBuf, cbBuf, pStream); },
                                          [](const char *sz) { return sz != nullptr; });
}
