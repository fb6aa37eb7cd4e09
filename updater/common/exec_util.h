// Helpers shared by the updater's steps: paths built to their full length
// and programs run with argument vectors, never a shell.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <syslog.h>

#include "core/vlibc_proc.h"

inline constexpr size_t kCbPlacedPath = 4096;
using UPDTPath = char[kCbPlacedPath];

// Formats into a fixed buffer; false (logged) when the text does not fit,
// so no cut path is ever used.
template <size_t N>
[[gnu::format(printf, 2, 3)]] bool UPDTFormatPath(char (&szOut)[N], const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    int cch = vsnprintf(szOut, N, szFormat, args);
    va_end(args);
    if (cch < 0 || static_cast<size_t>(cch) >= N) {
        syslog(LOG_ERR, "%s:%d path too long: %s...", "updater", __LINE__, szOut);
        return false;
    }
    return true;
}

// As UPDTFormatPath, with the line naming the operation szFn the path
// serves, as the flash steps log.
template <size_t N>
[[gnu::format(printf, 3, 4)]] bool UPDTFormatPathFn(const char *szFn, char (&szOut)[N], const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    int cch = vsnprintf(szOut, N, szFormat, args);
    va_end(args);
    if (cch < 0 || static_cast<size_t>(cch) >= N) {
        syslog(LOG_ERR, "%s(%d): path too long: [%s]", szFn, __LINE__, szOut);
        return false;
    }
    return true;
}

// The command as a log line shows it.
template <typename... Args>
std::string UPDTCommandText(const char *szPath, Args... args)
{
    std::string text = szPath;
    ((text += ' ', text += args), ...);
    return text;
}

// Runs the program with the updater's preparation of exec children; its
// exit code, 0 for success.
template <typename... Args>
int UPDTRunProgram(const char *szPath, Args... args)
{
    return VLIBCProcExecl(szPath, PROC_FLAGS_UPDATER, args..., static_cast<const char *>(nullptr));
}

// As UPDTRunProgram, false with the command runner's own line, naming
// command, when the program fails.
template <typename... Args>
bool UPDTRunLogged(const std::string &command, const char *szPath, Args... args)
{
    const int status = UPDTRunProgram(szPath, args...);
    if (status != 0) {
        // Name and line in the text as well: see log.h.
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "updater", __LINE__, "UPDTExecute",
               __LINE__, command.c_str(), status);
        return false;
    }
    return true;
}
