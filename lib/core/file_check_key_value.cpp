/*
 * Compares a key's value in a key=value file with szExpected, ignoring letter case: 1 on a match,
 * 0 on a mismatch, bad arguments or a failed read, and defaultValue when the key has no value
 * there.
 */
#include <strings.h>
#include <syslog.h>

#include "core/vlibc_error.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "file_check_key_value";
constexpr int kValueSize = 512;
}  // namespace

int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected,
                           int defaultValue)
{
    if (szPath == nullptr || szKey == nullptr || szExpected == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return 0;
    }
    char szValue[kValueSize] = {};
    int result = VLIBCFileGetKeyValue(szPath, szKey, szValue, sizeof(szValue), 0);
    // A value longer than 511 bytes also lands here and counts as no.
    if (result == -1) {
        syslog(LOG_DEBUG, "%s:%d VLIBCFileGetKeyValue(%s) failed " VLIBC_ERR_FMT, kSourceName,
               __LINE__, szKey, VLIBC_ERR_ARGS);
        return 0;
    }
    if (result == 0) {
        return defaultValue;
    }
    return strcasecmp(szValue, szExpected) == 0 ? 1 : 0;
}
