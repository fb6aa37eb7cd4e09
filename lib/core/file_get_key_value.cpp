#include <cstring>
#include <sys/stat.h>

#include "core/key_value_line.h"
#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "file_get_key_value";

// The value of a line that matched: its length plus 1, copied into the
// buffer when it fits there with its terminator; 0 when the line has none.
int TakeValue(char *szLine, char *szBuf, int cbBuf)
{
    char *pRest = szLine;
    VLIBCStrSep(&pRest, "=");
    char *szValue = VLIBCStrSep(&pRest, "\n");
    if (szValue == nullptr) {
        return 0;
    }
    int result = VLIBCStringTrimSpace(szValue, nullptr) + 1;
    if (szBuf != nullptr && result <= cbBuf) {
        memcpy(szBuf, szValue, static_cast<size_t>(result));
    }
    return result;
}

}  // namespace

int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf,
                         int flags)
{
    if (szPath == nullptr || szKey == nullptr || flags < 0 || (szBuf == nullptr && cbBuf != 0)) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A FIFO or a device at the path answers at once instead of holding the
    // reader (and whoever waits for it) for ever.
    struct stat st;
    int code = 0;
    vela::UniqueFile pFile = vela::keyvalue::OpenRegular(szPath, &st, &code);
    if (pFile == nullptr) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    // The matching line that decides (the first, or the last with
    // KEY_VALUE_LAST_MATCH) gives the result, with or without a value, so
    // a result above 0 always describes what the buffer holds.
    int result = 0;
    vela::keyvalue::LineReader reader(pFile.get());
    while (char *szLine = reader.Next()) {
        char *szCopy = reader.Copy();
        if (szCopy == nullptr) {
            VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!VLIBCFileLineKeyMatch(szCopy, szKey)) {
            continue;
        }
        result = TakeValue(szLine, szBuf, cbBuf);
        if ((flags & KEY_VALUE_LAST_MATCH) == 0) {
            break;
        }
    }
    if (szBuf != nullptr && result > cbBuf) {
        VLIBC_SET_ERROR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        VLIBC_SET_ERROR(ERR_KEY_NOT_FOUND);
        return 0;
    }
    return result;
}
