#include <gtest/gtest.h>

#include "core/vlibc.h"

namespace {

// U+0390 (two bytes) upper-cases to six bytes; this is that upper form.
constexpr const char kIota[] = "\xCE\x90";
constexpr const char kIotaUpper[] = "\xCE\x99\xCC\x88\xCC\x81";

TEST(FileLineMatch, Modes)
{
    constexpr int kPrefix = LINE_MATCH_PREFIX;
    constexpr int kSuffix = LINE_MATCH_SUFFIX;
    constexpr int kNoCase = LINE_MATCH_NOCASE;
    struct Case {
        const char *text;
        const char *pattern;
        int flags;
        int result;
    } cases[] = {
        {"abc\n", "bc", kSuffix, 1},  // the line end does not count
        {"abc", "bc", kSuffix, 1},
        {"abc\n", "bc\n", kSuffix, 0},
        {"abc", "ab", kSuffix, 0},
        {"bc", "abc", kSuffix, 0},
        {"abc", "ab", kPrefix, 1},
        {"abc", "bc", kPrefix, 0},
        {"abab", "ab", kPrefix | kSuffix, 1},  // prefix is tested first
        {"xaby", "ab", 0, 1},
        {"xaby", "ba", 0, 0},
        {"#abc", "abc", 0, 0},  // comments never match
        {";abc", "", 0, 0},
        {" #abc", "abc", 0, 1},
        {"abc", "", 0, 1},
        {"abc", "", kPrefix, 1},
        {"abc", "", kSuffix, 1},
        {"", "", 0, 1},
        {"ABC", "abc", 0, 0},
        {"ABC", "abc", kNoCase, 1},
        {"Stra\xC3\x9F" "e", "STRASSE", kNoCase, 1},
        {"file.TXT", ".txt", kNoCase | kSuffix, 1},
        {"Readme", "READ", kNoCase | kPrefix, 1},
        {"\xFF", "a", kNoCase, 0},  // ill-formed text: no match
        {"abc", "\xFF", kNoCase, 0},
        // Upper-casing makes these texts longer; their upper forms still
        // take part whole instead of coming back empty.
        {kIota, kIotaUpper, kNoCase, 1},
        {"abc", kIota, kNoCase, 0},
        {"x\xCE\x90y", kIotaUpper, kNoCase | kPrefix, 0},
        {"x\xCE\x90y", "X" "\xCE\x99\xCC\x88\xCC\x81", kNoCase | kPrefix, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern + " / " + std::to_string(c.flags));
        EXPECT_EQ(c.result, VLIBCFileLineMatch(c.text, c.pattern, c.flags));
    }
}

TEST(FileLineMatch, Refusals)
{
    EXPECT_EQ(0, VLIBCFileLineMatch(nullptr, "a", 0));
    EXPECT_EQ(0, VLIBCFileLineMatch("a", nullptr, 0));
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(0, VLIBCFileLineMatch("a", "a", -1));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("file_line_match", VLIBCErrorGetFile());
}

}  // namespace
