#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "disk/sfdisk_line.h"

namespace {

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

const char *SkipBlanks(const char *pch)
{
    while (IsBlank(*pch)) {
        ++pch;
    }
    return pch;
}

// The end of the token at pch, or nullptr when the line ends inside it:
// every column, the type included, must be followed by a blank.
const char *EndOfToken(const char *pch)
{
    while (*pch != '\0' && !IsBlank(*pch)) {
        ++pch;
    }
    return *pch == '\0' ? nullptr : pch;
}

// strtoul of a 32-bit system library on both builds: a magnitude beyond
// 32 bits saturates, a minus sign negates modulo 2^32.
uint32_t ParseHex32(const char *szText)
{
    const char *pch = szText;
    while (isspace(static_cast<unsigned char>(*pch))) {
        ++pch;
    }
    bool fNegative = *pch == '-';
    if (*pch == '-' || *pch == '+') {
        ++pch;
    }
    if (!isxdigit(static_cast<unsigned char>(*pch))) {
        return 0;
    }
    unsigned long long magnitude = strtoull(pch, nullptr, 16);
    if (magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    uint32_t value = static_cast<uint32_t>(magnitude);
    return fNegative ? 0U - value : value;
}

}  // namespace

bool ParseSfdiskLine(const char *szLine, SFDISK_PARTITION *pPartition)
{
    if (szLine == nullptr || pPartition == nullptr) {
        return false;
    }
    const char *pch = szLine;
    // A line that starts with blanks has an empty device column.
    if (!IsBlank(*pch)) {
        pch = EndOfToken(pch);
        if (pch == nullptr) {
            return false;
        }
    }
    constexpr int kColumns = 4;  // first sector, last sector, sectors, type
    const char *rgpToken[kColumns];
    for (const char *&pToken : rgpToken) {
        pToken = SkipBlanks(pch);
        pch = EndOfToken(pToken);
        if (pch == nullptr) {
            return false;
        }
    }
    pPartition->startSector = strtoull(rgpToken[0], nullptr, 10);
    pPartition->cSectors = strtoll(rgpToken[2], nullptr, 10);
    pPartition->type = ParseHex32(rgpToken[3]);
    return true;
}
