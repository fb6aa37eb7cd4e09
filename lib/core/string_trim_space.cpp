/*
 * Strips leading and trailing tabs, line feeds, carriage returns and spaces, then removes one pair
 * of double quotes enclosing what is left. The result goes into szDst, or back into szSrc when
 * szDst is null. Returns the trimmed length, or -1 on bad parameters.
 */
#include <cstdint>
#include <cstring>

#include "core/vlibc_error.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "string_trim_space";

bool IsBlank(char ch)
{
    return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ';
}

// A destination inside the source behind its start would be overwritten
// while it is read.
bool PointsIntoTail(const char *szSrc, const char *szDst)
{
    auto src = reinterpret_cast<uintptr_t>(szSrc);
    auto dst = reinterpret_cast<uintptr_t>(szDst);
    return dst > src && dst <= src + strlen(szSrc);
}

}  // namespace

int VLIBCStringTrimSpace(char *szSrc, char *szDst)
{
    if (szSrc == nullptr || (szDst != nullptr && PointsIntoTail(szSrc, szDst))) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    char *szOut = szDst != nullptr ? szDst : szSrc;
    const char *pBegin = szSrc;
    while (IsBlank(*pBegin)) {
        ++pBegin;
    }
    const char *pEnd = pBegin + strlen(pBegin);
    while (pEnd > pBegin && IsBlank(pEnd[-1])) {
        --pEnd;
    }
    // Example: "  \"ab\" " trims to "\"ab\"", which has length 4 and loses its quotes, giving ab
    // and 2; a lone quote is shorter than 2 and stays.
    if (pEnd - pBegin >= 2 && *pBegin == '"' && pEnd[-1] == '"') {
        ++pBegin;
        --pEnd;
    }
    size_t cch = static_cast<size_t>(pEnd - pBegin);
    // memmove, because the output may be the source itself or lie before it in the same buffer.
    memmove(szOut, pBegin, cch);
    szOut[cch] = '\0';
    return static_cast<int>(cch);
}
