/*
 * Checks VLIBCStringTrimSpace, which strips spaces, tabs, CR and LF from both ends, then one
 * enclosing pair of double quotes, and returns the new length. Each case runs three ways: in place
 * with a null destination, with the destination equal to the source, and into a separate buffer
 * that must leave the source unchanged. VLIBCStrSep is checked to split at delimiters while
 * skipping empty tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vlibc.h"

namespace {

TEST(StringTrimSpace, Cases)
{
    // A lone or unmatched quote is kept, and blanks inside a stripped pair survive.
    struct Case {
        const char *source;
        const char *trimmed;
    } cases[] = {
        {"abc", "abc"},
        {" \t\r\n abc \t\r\n", "abc"},
        {"a b", "a b"},
        {"\"", "\""},
        {"   ", ""},
        {"", ""},
        {"\"\"", ""},
        {"  \" a \"  ", " a "},
        {"\"\"a\"\"", "\"a\""},  // one pair only
        {"\"abc", "\"abc"},
        {"\\\"x\\\"", "\\\"x\\\""},  // no escapes undone
        {"\va\f", "\va\f"},          // vertical tab and form feed are no blanks
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        int length = static_cast<int>(strlen(c.trimmed));
        std::string inPlace = c.source;
        EXPECT_EQ(length, VLIBCStringTrimSpace(inPlace.data(), nullptr));
        EXPECT_STREQ(c.trimmed, inPlace.c_str());
        std::string same = c.source;
        EXPECT_EQ(length, VLIBCStringTrimSpace(same.data(), same.data()));
        EXPECT_STREQ(c.trimmed, same.c_str());
        std::string source = c.source;
        // Filled with 'x' so a missing terminator fails the string check; the source length plus
        // one is the most the result can need.
        std::vector<char> destination(source.size() + 1, 'x');
        EXPECT_EQ(length, VLIBCStringTrimSpace(source.data(), destination.data()));
        EXPECT_STREQ(c.trimmed, destination.data());
        EXPECT_EQ(c.source, source);
    }
}

TEST(StringTrimSpace, RefusesNullAndDestinationInsideSource)
{
    char text[] = " abc ";
    EXPECT_EQ(-1, VLIBCStringTrimSpace(nullptr, text));
    // Any destination after the start of the source, up to and including its terminator, is
    // refused.
    EXPECT_EQ(-1, VLIBCStringTrimSpace(text, text + 1));
    EXPECT_EQ(-1, VLIBCStringTrimSpace(text, text + 5));  // its terminator
    // Only the last refusal's error is read; all three calls must return -1 and leave the text as
    // it was.
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("string_trim_space", VLIBCErrorGetFile());
    EXPECT_STREQ(" abc ", text);
}

TEST(StrSep, SkipsEmptyTokens)
{
    // Leading, doubled and trailing commas yield no empty tokens; once the text runs out the call
    // returns null, sets p to null and keeps returning null.
    char text[] = ",a,,b,";
    char *p = text;
    EXPECT_STREQ("a", VLIBCStrSep(&p, ","));
    EXPECT_STREQ("b", VLIBCStrSep(&p, ","));
    EXPECT_EQ(nullptr, VLIBCStrSep(&p, ","));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(nullptr, VLIBCStrSep(&p, ","));

    char pair[] = "k =v=w";
    p = pair;
    // Only the first delimiter splits: the rest stays in p, and the key keeps its trailing blank.
    EXPECT_STREQ("k ", VLIBCStrSep(&p, "="));
    EXPECT_STREQ("v=w", p);

    char *pNull = nullptr;
    // A null pointer-to-pointer, a null *p or null delimiters each give null.
    EXPECT_EQ(nullptr, VLIBCStrSep(nullptr, ","));
    EXPECT_EQ(nullptr, VLIBCStrSep(&pNull, ","));
    p = pair;
    EXPECT_EQ(nullptr, VLIBCStrSep(&p, nullptr));
}

}  // namespace
