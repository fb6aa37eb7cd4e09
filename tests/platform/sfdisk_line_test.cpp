/*
 * Checks ParseSfdiskLine against a table of sfdisk-style partition lines, each run as its own
 * parameterized test. The columns are device, start, end, sectors and type, split by runs of
 * blanks or tabs. The table shows that the end column is skipped, that numbers stop at the first
 * character that is not part of them, and that the type is read as hex. A row either expects
 * success with the three values or failure. On failure the output record must keep the sentinel
 * values it held before the call.
 */
#include <gtest/gtest.h>

#include <string>

#include "disk/sfdisk_line.h"

namespace {

// One table row. When fParsed is false, the three value fields are ignored.
struct SFDISK_LINE_CASE {
    const char *szName;
    std::string line;
    bool fParsed;
    uint64_t startSector;
    int64_t cSectors;
    uint32_t type;
};

// For example, "/dev/sda3 1333332 9999999 8666668 83 Linux" gives start 1333332, 8666668 sectors
// and type 0x83, while the end value 9999999 is dropped. The type must be followed by a blank,
// since a newline or the end of the string right after "fd" fails. Out-of-range values saturate:
// 99999999999999999999 sectors give INT64_MAX and hex 100000000 gives UINT32_MAX. The type -1
// wraps to UINT32_MAX.
const SFDISK_LINE_CASE kCases[] = {
    {"RunsOfBlanksBetweenColumns", "/dev/sda1   100  \t 299   200 fd  Linux raid\n", true, 100, 200, 0xfd},
    {"SingleBlanks", "/dev/sda3 1333332 9999999 8666668 83 Linux\n", true, 1333332, 8666668, 0x83},
    {"LeadingBlanksMakeTheFirstNumberTheStart", "   100 299 200 fd x", true, 100, 200, 0xfd},
    {"LeadingTabToo", "\t7 8 9 5 x", true, 7, 9, 0x5},
    {"NothingAfterTheBlankBehindTheType", "/dev/sda1 1 2 3 83 ", true, 1, 3, 0x83},
    {"NumbersStopAtTheFirstStrangeCharacter", "d 12abc 0 34x 8zz x", true, 12, 34, 0x8},
    {"TextWithoutDigitsGivesZero", "d start end count type x", true, 0, 0, 0},
    {"StartIsUnsigned64", "d 18446744073709551615 0 1 1 x", true, UINT64_MAX, 1, 1},
    {"SectorsSaturateAt64Bits", "d 1 0 99999999999999999999 1 x", true, 1, INT64_MAX, 1},
    {"NegativeSectors", "d 1 0 -5 1 x", true, 1, -5, 1},
    {"TypeWithHexPrefix", "d 1 0 1 0x1F x", true, 1, 1, 0x1f},
    {"TypeBeyond32BitsSaturates", "d 1 0 1 100000000 x", true, 1, 1, UINT32_MAX},
    {"NegativeTypeWrapsAt32Bits", "d 1 0 1 -1 x", true, 1, 1, UINT32_MAX},
    {"NegativeTypeBeyond32BitsSaturates", "d 1 0 1 -100000000 x", true, 1, 1, UINT32_MAX},
    {"NewlineDirectlyBehindTheTypeFails", "/dev/sda1 100 299 200 fd\n", false, 0, 0, 0},
    {"EndDirectlyBehindTheTypeFails", "/dev/sda1 100 299 200 fd", false, 0, 0, 0},
    {"MissingTypeFails", "/dev/sda1 100 299 200 ", false, 0, 0, 0},
    {"MissingSectorsFails", "/dev/sda1 100 299 ", false, 0, 0, 0},
    {"OnlyTheStartFails", "/dev/sda1 100 ", false, 0, 0, 0},
    {"LineEndingInsideTheDeviceFails", "/dev/sda1", false, 0, 0, 0},
    {"EmptyLineFails", "", false, 0, 0, 0},
    {"BlanksOnlyFail", " \t ", false, 0, 0, 0},
    {"NewlineIsNoBlank", "/dev/sda1\n100\n299\n200\nfd\n", false, 0, 0, 0},
    {"ErrorTextOfTheTool", "sfdisk: cannot open /dev/sdz\n", false, 0, 0, 0},
};

class SfdiskLineTest : public ::testing::TestWithParam<SFDISK_LINE_CASE> {};

TEST_P(SfdiskLineTest, ParsesOrLeavesUntouched)
{
    const SFDISK_LINE_CASE &c = GetParam();
    // The sentinel values match no expected result, so any write made on a failing line shows up
    // in the else branch.
    constexpr SFDISK_PARTITION kUntouched{0xAAAA, -0xBBBB, 0xCCCC};
    SFDISK_PARTITION partition = kUntouched;
    ASSERT_EQ(c.fParsed, ParseSfdiskLine(c.line.c_str(), &partition));
    if (c.fParsed) {
        EXPECT_EQ(c.startSector, partition.startSector);
        EXPECT_EQ(c.cSectors, partition.cSectors);
        EXPECT_EQ(c.type, partition.type);
    } else {
        EXPECT_EQ(kUntouched.startSector, partition.startSector);
        EXPECT_EQ(kUntouched.cSectors, partition.cSectors);
        EXPECT_EQ(kUntouched.type, partition.type);
    }
}

// szName becomes the test name, so each name must be unique and made only of letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Lines, SfdiskLineTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.szName); });

}  // namespace
