/*
 * Checks that vela::SaturatedInt32 parses text as strtol would with a 32-bit long. Leading blanks
 * and a sign are accepted, digits end at the first other character, text without digits gives 0,
 * and values outside the int32_t range clamp to the nearest end. For example, "2147483648", one
 * past the top, gives INT32_MAX.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/saturated_int32.h"

namespace {

TEST(SaturatedInt32, ReadsAsStrtolWithA32BitLong)
{
    struct Case {
        const char *szName;
        const char *szText;
        int32_t expected;
    } cases[] = {
        {"plain number", "7321", 7321},
        {"negative number", "-42", -42},
        {"blanks and sign before the digits", "  +15", 15},
        {"digits end at the first other character", "12/data", 12},
        {"no digits", "abc", 0},
        {"empty text", "", 0},
        {"largest value", "2147483647", INT32_MAX},
        {"smallest value", "-2147483648", INT32_MIN},
        {"one above the range saturates", "2147483648", INT32_MAX},
        {"one below the range saturates", "-2147483649", INT32_MIN},
        {"beyond 64 bits saturates", "99999999999999999999999", INT32_MAX},
        {"far below saturates", "-99999999999999999999999", INT32_MIN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, vela::SaturatedInt32(c.szText)) << c.szName;
    }
}

}  // namespace
