/*
 * Compares two UTF-8 strings regardless of case. Both are converted to upper-cased UTF-16 and
 * ordered by the shared root-locale collator. Returns -1, 0 or 1, or -2 on failure with the last
 * error set.
 */
#include <unicode/ucol.h>

#include "core/unicode_work.h"
#include "core/vlibc_error.h"
#include "core/vlibc_unicode.h"

namespace {
constexpr const char kSourceName[] = "unicode_utf8str_case_cmp";
constexpr int kFailed = -2;
}  // namespace

int VLIBCUnicodeUtf8StrCaseCmp(const char *szFirst, const char *szSecond)
{
    if (szFirst == nullptr || szSecond == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return kFailed;
    }
    UCollator *pCollator = VLIBCUnicodeOpenCollator();
    if (pCollator == nullptr) {
        return kFailed;
    }
    // Both buffers are freed on every return, also when only the first conversion succeeded.
    vela::UniqueMalloc<UChar> rgpUpper[2];
    const char *rgszText[2] = {szFirst, szSecond};
    for (int i = 0; i < 2; ++i) {
        int32_t cch = 0;
        int code = vela::unicode::UpperUtf16(rgszText[i], &rgpUpper[i], &cch);
        if (code != 0) {
            // kCodeAlreadySet means the upper-casing recorded its own error; recording again would
            // overwrite its file and line.
            if (code != vela::unicode::kCodeAlreadySet) {
                VLIBC_SET_ERROR(code);
            }
            return kFailed;
        }
    }
    // Upper-casing both first makes every case difference vanish, including
    // those only full case mapping resolves (a sharp s against SS).
    switch (ucol_strcoll(pCollator, rgpUpper[0].get(), -1, rgpUpper[1].get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    // UCOL_GREATER is the only other result.
    default:
        return 1;
    }
}
