/*
 * Upper-cases UTF-8 text via UTF-16. UpperUtf16 converts and maps, u_strToUTF8 converts back into
 * a scratch buffer, and that buffer is copied to szDst only when it fits. Returns the byte length
 * of the upper-cased text without terminator whatever cbDst is, or -1 with the last error set.
 * cbDst 0 with a null szDst is therefore a length query.
 */
#include <cstring>
#include <unicode/ustring.h>

#include "core/unicode_work.h"
#include "core/vlibc_error.h"
#include "core/vlibc_unicode.h"

namespace {
constexpr const char kSourceName[] = "unicode_utf8str_upper";
// UTF-8 bytes allowed per UTF-16 code unit of the upper-cased text.
constexpr size_t kUtf8BytesPerUnit = 6;
}  // namespace

int VLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int cbDst)
{
    if (szSrc == nullptr || cbDst < 0 || (cbDst > 0 && szDst == nullptr)) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Empty text skips the ICU steps; the terminator is written only when there is room for it.
    if (*szSrc == '\0') {
        if (cbDst > 0) {
            *szDst = '\0';
        }
        return 0;
    }
    vela::UniqueMalloc<UChar> pUpper;
    int32_t cchUpper = 0;
    int code = vela::unicode::UpperUtf16(szSrc, &pUpper, &cchUpper);
    if (code != 0) {
        if (code != vela::unicode::kCodeAlreadySet) {
            VLIBC_SET_ERROR(code);
        }
        return -1;
    }
    // Room for six bytes per UTF-16 unit plus the terminator; past a 32-bit count Capacity gives
    // -1 and AllocUnits returns null.
    int32_t cbUtf8 = vela::unicode::Capacity(static_cast<size_t>(cchUpper), kUtf8BytesPerUnit);
    vela::UniqueMalloc<char> pUtf8 = vela::unicode::AllocUnits<char>(cbUtf8);
    if (pUtf8 == nullptr) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cchUtf8 = 0;
    u_strToUTF8(pUtf8.get(), cbUtf8, &cchUtf8, pUpper.get(), -1, &status);
    if (U_FAILURE(status)) {
        VLIBC_SET_ERROR(ERR_UNICODE_CONVERSION);
        return -1;
    }
    // A destination too small gets the empty text, never a cut-off one.
    if (cbDst > 0) {
        // The text is copied only with its terminator. "straße" becomes "STRASSE" (7 bytes): cbDst
        // 8 copies it, while cbDst 7 gives the empty text and still returns 7.
        if (cchUtf8 < cbDst) {
            memcpy(szDst, pUtf8.get(), static_cast<size_t>(cchUtf8) + 1);
        } else {
            *szDst = '\0';
        }
    }
    return cchUtf8;
}
