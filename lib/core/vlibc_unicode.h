// Full Unicode upper-casing of UTF-8 and UTF-16 texts and case-insensitive
// comparison in the root collation order, through ICU.
#pragma once

#include <unicode/ucol.h>
#include <unicode/utypes.h>

// Upper-cases szSrc into szDst of cbDst bytes (0: length query, szDst may be
// NULL). Returns the UTF-8 length of the upper-cased text; szDst holds it
// only when that length is below cbDst, and is the empty text otherwise.
// -1 on failure.
int VLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int cbDst);
// Upper-cases into the malloc'ed buffer *ppDst of cchDst code units, which
// is reallocated (and *ppDst updated) when the result does not fit. Returns
// the length in code units, terminated in the buffer; -1 on failure.
int VLIBCUnicodeUtf16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst);
// -1, 0 or 1 as szFirst sorts before, equal to or after szSecond ignoring
// case; -2 on failure.
int VLIBCUnicodeUtf8StrCaseCmp(const char *szFirst, const char *szSecond);
// The process-wide root collator, opened on first use and kept; NULL when
// it cannot be opened (the next call tries again).
UCollator *VLIBCUnicodeOpenCollator();
