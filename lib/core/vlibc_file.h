// key=value files, line matching, directory listing and small file and
// string utilities.
#pragma once

#include "core/vlibc_list.h"

enum : int {
    KEY_VALUE_LAST_MATCH = 0x1,
    LINE_MATCH_PREFIX = 0x2,
    LINE_MATCH_SUFFIX = 0x4,
    FILE_ENUM_DIR = 0x40,
    FILE_ENUM_REG = 0x80,
    LINE_MATCH_NOCASE = 0x400,
};

// Length of the value plus 1 when found; 0 when the key has no value;
// -1 on failure. A NULL buffer with size 0 is a length query.
int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf,
                         int flags);
// Replaces the file by a complete new copy with the key set; szFormat takes
// key and value (NULL: "%s=%s\n"). 1 on success, -1 on failure.
int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat);
// 1 when the value equals szExpected ignoring ASCII case, 0 when not or on
// failure, defaultValue when the key has no value.
int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected,
                           int defaultValue);
// 1 when the line's key is szKey. The line is cut at its "=" in place.
int VLIBCFileLineKeyMatch(char *szLine, const char *szKey);
int VLIBCFileLineMatch(const char *szText, const char *szPattern, int flags);
// Appends the matching names of szDir to *ppList; the list's item count, or -1.
int VLIBCFileEnumDir(const char *szDir, const char *szPattern, STR_LIST **ppList, int flags);
int VLIBCFileExist(const char *szPath);
int VLIBCFileTouch(const char *szPath);
// Trims blanks and one pair of enclosing double quotes into szDst (NULL or
// szSrc: in place). The trimmed length, or -1.
int VLIBCStringTrimSpace(char *szSrc, char *szDst);
// strsep that skips empty tokens: the next non-empty token, or NULL.
char *VLIBCStrSep(char **pszText, const char *szDelim);
