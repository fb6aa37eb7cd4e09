/*
 * Checks VLIBCUnicodeUtf8StrUpper, which writes the upper-cased UTF-8 form of a string into a
 * buffer of the given size and returns its byte length without the terminator. When that length
 * plus the terminator exceeds the size, it still returns the length but leaves an empty string,
 * and it writes nothing at size 0, so size 0 serves as a length query. Errors return -1.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vlibc.h"

namespace {

// U+0390, a Greek iota with dialytika and tonos: two bytes that upper-case
// to three code points (U+0399 U+0308 U+0301), six bytes.
constexpr const char kIotaDialytikaTonos[] = "\xCE\x90";
constexpr const char kIotaUpper[] = "\xCE\x99\xCC\x88\xCC\x81";

TEST(UnicodeUtf8StrUpper, Cases)
{
    // Sizes sit on the boundary: ABC needs 4 bytes and fails at 3, and the iota's 6 upper-case
    // bytes need 7.
    struct Case {
        const char *name;
        const char *source;
        int size;
        int result;
        const char *destination;
    } cases[] = {
        {"empty", "", 8, 0, ""},
        {"fits", "abc", 4, 3, "ABC"},
        {"no room for the terminator", "abc", 3, 3, ""},
        {"sharp s doubles", "stra\xC3\x9F" "e", 16, 7, "STRASSE"},
        {"grows in UTF-8", kIotaDialytikaTonos, 7, 6, kIotaUpper},
        {"grown form too long", kIotaDialytikaTonos, 6, 6, ""},
        {"already upper and digits", "ABC-123", 8, 7, "ABC-123"},
        {"accents keep", "\xC3\xA9t\xC3\xA9", 8, 5, "\xC3\x89T\xC3\x89"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[32];
        // Filled with 'x' so output left unterminated shows up in the string check.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(c.result, VLIBCUnicodeUtf8StrUpper(c.source, buf, c.size));
        EXPECT_STREQ(c.destination, buf);
    }
}

TEST(UnicodeUtf8StrUpper, LengthQueryWritesNothing)
{
    EXPECT_EQ(3, VLIBCUnicodeUtf8StrUpper("abc", nullptr, 0));
    char buf[4] = "zzz";
    EXPECT_EQ(6, VLIBCUnicodeUtf8StrUpper(kIotaDialytikaTonos, buf, 0));
    EXPECT_STREQ("zzz", buf);
}

TEST(UnicodeUtf8StrUpper, Failures)
{
    char buf[8];
    // A null destination is refused only with a nonzero size; invalid UTF-8 gives
    // ERR_UNICODE_CONVERSION.
    struct Case {
        const char *name;
        const char *source;
        char *destination;
        int size;
        int code;
    } cases[] = {
        {"null source", nullptr, buf, 8, ERR_BAD_PARAMETERS},
        {"negative size", "a", buf, -1, ERR_BAD_PARAMETERS},
        {"size without destination", "a", nullptr, 8, ERR_BAD_PARAMETERS},
        {"lone 0xFF", "\xFF", buf, 8, ERR_UNICODE_CONVERSION},
        {"cut sequence", "ab\xC3", buf, 8, ERR_UNICODE_CONVERSION},
        {"surrogate encoded", "\xED\xA0\x80", buf, 8, ERR_UNICODE_CONVERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, VLIBCUnicodeUtf8StrUpper(c.source, c.destination, c.size));
        EXPECT_EQ(c.code, VLIBCErrorGetCode());
        EXPECT_STREQ("unicode_utf8str_upper", VLIBCErrorGetFile());
    }
}

}  // namespace
