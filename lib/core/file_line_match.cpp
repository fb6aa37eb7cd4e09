#include <cstdlib>
#include <string_view>

#include "core/key_value_line.h"
#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"
#include "core/vlibc_unicode.h"

namespace {
constexpr const char kSourceName[] = "file_line_match";

// The upper-cased form in a buffer sized for it: upper-casing can make a
// text longer in UTF-8 (a Greek letter with two accents grows from two
// bytes to six), and a buffer of the original size would come back empty.
// NULL on failure, the code recorded.
vela::UniqueMalloc<char> UpperCopy(const char *szText)
{
    int cch = VLIBCUnicodeUtf8StrUpper(szText, nullptr, 0);
    if (cch < 0) {
        return nullptr;
    }
    vela::UniqueMalloc<char> szUpper(static_cast<char *>(malloc(static_cast<size_t>(cch) + 1)));
    if (szUpper == nullptr) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (VLIBCUnicodeUtf8StrUpper(szText, szUpper.get(), cch + 1) != cch) {
        return nullptr;
    }
    return szUpper;
}

bool Matches(std::string_view text, std::string_view pattern, int flags)
{
    if (flags & LINE_MATCH_PREFIX) {
        return text.starts_with(pattern);
    }
    if (flags & LINE_MATCH_SUFFIX) {
        // The text's own line end does not take part.
        size_t end = text.rfind('\n');
        return text.substr(0, end).ends_with(pattern);
    }
    return text.find(pattern) != std::string_view::npos;
}

}  // namespace

int VLIBCFileLineMatch(const char *szText, const char *szPattern, int flags)
{
    if (szText == nullptr || szPattern == nullptr || flags < 0) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return 0;
    }
    if (vela::keyvalue::IsComment(szText)) {
        return 0;
    }
    if ((flags & LINE_MATCH_NOCASE) == 0) {
        return Matches(szText, szPattern, flags) ? 1 : 0;
    }
    vela::UniqueMalloc<char> szText2 = UpperCopy(szText);
    vela::UniqueMalloc<char> szPattern2 = UpperCopy(szPattern);
    if (szText2 == nullptr || szPattern2 == nullptr) {
        return 0;
    }
    return Matches(szText2.get(), szPattern2.get(), flags) ? 1 : 0;
}
