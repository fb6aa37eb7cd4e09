/*
 * Checks VLIBCUnicodeUtf8StrCaseCmp, which compares two UTF-8 strings ignoring case under full
 * case mapping and returns -1, 0 or 1. It returns -2, with an error code and file name recorded,
 * when an argument is null or is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "core/vlibc.h"

namespace {

TEST(UnicodeUtf8StrCaseCmp, Order)
{
    // Order is by letters, not bytes: Z follows a, an accented e follows e but precedes f, and
    // item10 precedes item9, since digits get no numeric ordering.
    struct Case {
        const char *first;
        const char *second;
        int result;
    } cases[] = {
        {"abc", "ABC", 0},
        {"a", "b", -1},
        {"b", "A", 1},
        {"", "", 0},
        {"", "a", -1},
        {"stra\xC3\x9F" "e", "STRASSE", 0},       // full case mapping: sharp s is SS
        {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81", 0},  // U+0390 and its upper-case form
        {"Zebra", "apple", 1},                       // letters, not bytes
        {"\xC3\xA9", "e", 1},                         // accents still count
        {"\xC3\xA9", "f", -1},                        // ... after the letter
        {"item10", "item9", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
        EXPECT_EQ(c.result, VLIBCUnicodeUtf8StrCaseCmp(c.first, c.second));
    }
}

TEST(UnicodeUtf8StrCaseCmp, Failures)
{
    struct Case {
        const char *first;
        const char *second;
        int code;
        const char *source;
    } cases[] = {
        {nullptr, "a", ERR_BAD_PARAMETERS, "unicode_utf8str_case_cmp"},
        {"a", nullptr, ERR_BAD_PARAMETERS, "unicode_utf8str_case_cmp"},
        {"\xFF", "a", ERR_UNICODE_CONVERSION, "unicode_utf8str_case_cmp"},
        {"a", "b\xC3", ERR_UNICODE_CONVERSION, "unicode_utf8str_case_cmp"},
    };
    for (const Case &c : cases) {
        // Resets the recorded error so that a code left by an earlier case cannot satisfy the
        // check.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-2, VLIBCUnicodeUtf8StrCaseCmp(c.first, c.second));
        EXPECT_EQ(c.code, VLIBCErrorGetCode());
        EXPECT_STREQ(c.source, VLIBCErrorGetFile());
    }
}

}  // namespace
