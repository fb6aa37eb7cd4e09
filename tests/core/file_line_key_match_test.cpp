/*
 * Tests of VLIBCFileLineKeyMatch, which returns 1 when a line's key piece, trimmed of blanks and
 * quotes, equals the key exactly, and 0 otherwise; comment lines and case differences never match.
 * The call writes NULs over the line's "=" signs as it goes, and a null key records
 * ERR_BAD_PARAMETERS.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vlibc.h"

namespace {

TEST(FileLineKeyMatch, TrimmedKeyPieceEqualsKey)
{
    struct Case {
        const char *line;
        int result;
    } cases[] = {
        {"key=v\n", 1},
        {" key \t=v", 1},
        {"\"key\"=v", 1},
        {"==key=v", 1},
        {"key\n", 1},  // no "=": the whole line is the key piece
        {"key", 1},
        {"Key=v", 0},
        {"keys=v", 0},
        {"#key=v", 0},
        {";key=v", 0},
        {"=", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        EXPECT_EQ(c.result, VLIBCFileLineKeyMatch(line.data(), "key"));
    }
}

TEST(FileLineKeyMatch, CutsTheLineAtItsEqualSigns)
{
    char line[] = "==key=a=b";
    ASSERT_EQ(1, VLIBCFileLineKeyMatch(line, "key"));
    // "==key=a=b" becomes "\0\0key\0a=b": the leading "=" signs and the one after the key are cut,
    // while the "=" inside the value a=b stays.
    EXPECT_EQ(std::string("\0\0key\0a=b", 9), std::string(line, 9));
}

TEST(FileLineKeyMatch, Refusals)
{
    char line[] = "key=v";
    EXPECT_EQ(0, VLIBCFileLineKeyMatch(nullptr, "key"));
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(0, VLIBCFileLineKeyMatch(line, nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("file_line_key_match", VLIBCErrorGetFile());
}

}  // namespace
