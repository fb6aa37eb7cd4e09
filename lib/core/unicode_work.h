// Work buffers of the Unicode functions: capacities are ICU's 32-bit counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unicode/ustring.h>
#include <utility>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_unicode.h"

namespace vela::unicode {

// The outcome of UpperUtf16 when the upper-casing has set its own code.
inline constexpr int kCodeAlreadySet = -1;

// factor * length + 1 units, or -1 when that exceeds a 32-bit count.
inline int32_t Capacity(size_t length, size_t factor)
{
    constexpr size_t kMax = std::numeric_limits<int32_t>::max();
    if (length > (kMax - 1) / factor) {
        return -1;
    }
    return static_cast<int32_t>(length * factor + 1);
}

template <typename T>
UniqueMalloc<T> AllocUnits(int32_t count)
{
    if (count < 0) {
        return nullptr;
    }
    return UniqueMalloc<T>(static_cast<T *>(malloc(static_cast<size_t>(count) * sizeof(T))));
}

// Converts szText to UTF-16 and upper-cases it into *pUpper, whose length
// goes to *pcchUpper. 0 on success, else the code to record, or
// kCodeAlreadySet.
inline int UpperUtf16(const char *szText, UniqueMalloc<UChar> *pUpper, int32_t *pcchUpper)
{
    int32_t cchWide = Capacity(strlen(szText), 2);
    UniqueMalloc<UChar> pWide = AllocUnits<UChar>(cchWide);
    if (pWide == nullptr) {
        return ERR_OUT_OF_MEMORY;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cchConverted = 0;
    u_strFromUTF8(pWide.get(), cchWide, &cchConverted, szText, -1, &status);
    if (U_FAILURE(status)) {
        return ERR_UNICODE_CONVERSION;
    }
    int32_t cchUpper = Capacity(static_cast<size_t>(cchConverted), 2);
    UniqueMalloc<UChar> pBuf = AllocUnits<UChar>(cchUpper);
    if (pBuf == nullptr) {
        return ERR_OUT_OF_MEMORY;
    }
    // The upper-casing may move the buffer to a larger one.
    UChar *pRaw = pBuf.release();
    int32_t cch = VLIBCUnicodeUtf16StrUpper(pWide.get(), &pRaw, cchUpper);
    pBuf.reset(pRaw);
    if (cch < 0) {
        return kCodeAlreadySet;
    }
    *pUpper = std::move(pBuf);
    *pcchUpper = cch;
    return 0;
}

}  // namespace vela::unicode
