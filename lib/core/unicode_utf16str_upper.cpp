/*
 * Upper-cases a NUL-terminated UTF-16 string with ICU's root-locale full case mapping into *ppDst.
 * That buffer must be malloc'ed with cchDst units and is grown with realloc when the result does
 * not fit. Returns the result length without terminator, or -1 with the last error set.
 */
#include <cstdlib>
#include <limits>
#include <unicode/ustring.h>

#include "core/vlibc_error.h"
#include "core/vlibc_unicode.h"

namespace {
constexpr const char kSourceName[] = "unicode_utf16str_upper";
constexpr const char kRootLocale[] = "";

int32_t MapUpper(const UChar *pSrc, UChar *pDst, int32_t cchDst, UErrorCode *pStatus)
{
    *pStatus = U_ZERO_ERROR;
    return u_strToUpper(pDst, cchDst, pSrc, -1, kRootLocale, pStatus);
}

}  // namespace

int VLIBCUnicodeUtf16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst)
{
    if (pSrc == nullptr || ppDst == nullptr || cchDst <= 0) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    UErrorCode status;
    int32_t cch = MapUpper(pSrc, *ppDst, cchDst, &status);
    // u_strToUpper returns the full needed length even on overflow, so a value below cchDst means
    // text and terminator fit. With cchDst 4 and a 4-unit result, cch is 4, which falls through
    // and grows the buffer to 5.
    if (cch < cchDst) {
        if (U_FAILURE(status)) {
            VLIBC_SET_ERROR(ERR_UNICODE_CONVERSION);
            return -1;
        }
        return cch;
    }
    // The text did not fit with its terminator (one code point can become
    // three), so the buffer grows to the size ICU reported.
    if (cch == std::numeric_limits<int32_t>::max()) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // cch + 1 units leave room for the terminator; on failure *ppDst still holds the old block,
    // which stays the caller's.
    auto *pBigger = static_cast<UChar *>(realloc(*ppDst, (static_cast<size_t>(cch) + 1) * sizeof(UChar)));
    if (pBigger == nullptr) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppDst = pBigger;
    // The second pass writes into a block of exactly the reported size plus the terminator.
    cch = MapUpper(pSrc, pBigger, cch + 1, &status);
    if (U_FAILURE(status)) {
        VLIBC_SET_ERROR(ERR_UNICODE_CONVERSION);
        return -1;
    }
    return cch;
}
