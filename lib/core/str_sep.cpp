/*
 * Returns the next non-empty token of *pszText, skipping the empty tokens strsep yields between
 * adjacent delimiters ("a,,b" gives a, then b); NULL at the end.
 */
#include <cstring>

#include "core/vlibc_file.h"

char *VLIBCStrSep(char **pszText, const char *szDelim)
{
    if (pszText == nullptr || *pszText == nullptr || szDelim == nullptr) {
        return nullptr;
    }
    char *szToken;
    do {
        szToken = strsep(pszText, szDelim);
    } while (szToken != nullptr && *szToken == '\0');
    return szToken;
}
