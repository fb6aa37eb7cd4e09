#include <unicode/ucol.h>

#include "core/vlibc_error.h"
#include "core/vlibc_unicode.h"

namespace {
constexpr const char kSourceName[] = "unicode_open_collator";

// Opened once and kept for the life of the process: opening loads the
// collation data. Single-threaded use, so no lock.
UCollator *gpCollator = nullptr;
}  // namespace

UCollator *VLIBCUnicodeOpenCollator()
{
    if (gpCollator != nullptr) {
        return gpCollator;
    }
    UErrorCode status = U_ZERO_ERROR;
    gpCollator = ucol_open("", &status);
    if (U_FAILURE(status) && gpCollator != nullptr) {
        ucol_close(gpCollator);
        gpCollator = nullptr;
    }
    if (gpCollator == nullptr) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
    }
    return gpCollator;
}
