/*
 * Tells whether a line sets szKey: its text before the first "=", trimmed of blanks, must equal
 * szKey exactly, letter case included. The line is cut in place at that "=", so callers hand in a
 * copy.
 */
#include <cstdlib>
#include <cstring>

#include "core/key_value_line.h"
#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "file_line_key_match";
}

int VLIBCFileLineKeyMatch(char *szLine, const char *szKey)
{
    if (szLine == nullptr || szKey == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return 0;
    }
    vela::UniqueMalloc<char> szTrimmed(static_cast<char *>(malloc(strlen(szLine) + 1)));
    // A comment line, or a failed allocation, counts as no match.
    if (szTrimmed == nullptr || vela::keyvalue::IsComment(szLine)) {
        return 0;
    }
    char *pRest = szLine;
    char *szPiece = VLIBCStrSep(&pRest, "=");
    if (szPiece == nullptr) {
        return 0;
    }
    VLIBCStringTrimSpace(szPiece, szTrimmed.get());
    return strcmp(szTrimmed.get(), szKey) == 0 ? 1 : 0;
}
