/*
 * Checks VLIBCUnicodeUtf16StrUpper, which upper-cases a terminated UTF-16 string into a malloc'd
 * buffer passed by address with its size in code units. It returns the result length in units, and
 * hands back a larger buffer, still released with free, when the result and its terminator do not
 * fit.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/vlibc.h"

namespace {

UChar *AllocUnits(int count)
{
    return static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(count)));
}

TEST(UnicodeUtf16StrUpper, GrowingTextEnlargesTheBuffer)
{
    // U+0390 upper-cases to three units, so with the terminator it needs four.
    const UChar source[] = {0x0390, 0};
    UChar *pBuf = AllocUnits(3);
    ASSERT_NE(nullptr, pBuf);
    // Three code units do not leave room for the terminator.
    EXPECT_EQ(3, VLIBCUnicodeUtf16StrUpper(source, &pBuf, 3));
    EXPECT_EQ(0x0399, pBuf[0]);
    EXPECT_EQ(0x0308, pBuf[1]);
    EXPECT_EQ(0x0301, pBuf[2]);
    EXPECT_EQ(0, pBuf[3]);
    free(pBuf);
}

TEST(UnicodeUtf16StrUpper, FittingTextKeepsTheBuffer)
{
    // Two units become A, S, S: three units plus the terminator fill the four exactly, so the
    // pointer stays.
    const UChar source[] = {'a', 0x00DF, 0};
    UChar *pBuf = AllocUnits(4);
    UChar *pBefore = pBuf;
    EXPECT_EQ(3, VLIBCUnicodeUtf16StrUpper(source, &pBuf, 4));
    EXPECT_EQ(pBefore, pBuf);
    const UChar expected[] = {'A', 'S', 'S', 0};
    EXPECT_EQ(0, memcmp(expected, pBuf, sizeof(expected)));
    free(pBuf);
}

TEST(UnicodeUtf16StrUpper, Refusals)
{
    const UChar source[] = {'a', 0};
    UChar *pBuf = AllocUnits(4);
    EXPECT_EQ(-1, VLIBCUnicodeUtf16StrUpper(nullptr, &pBuf, 4));
    EXPECT_EQ(-1, VLIBCUnicodeUtf16StrUpper(source, nullptr, 4));
    EXPECT_EQ(-1, VLIBCUnicodeUtf16StrUpper(source, &pBuf, 0));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("unicode_utf16str_upper", VLIBCErrorGetFile());
    free(pBuf);
}

}  // namespace
