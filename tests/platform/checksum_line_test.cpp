/*
 * Checks the parsing of three kinds of text line against tables of inputs and expected results.
 * VELAChecksumLineParse splits a list line into five text fields and caps the length of each.
 * ParseNumber turns text into a 64-bit value. VELAChecksumProgramLineCheck compares the checksum
 * program's output line with a known file size. ParseTrailer reads the three counts that follow
 * the trailer keyword. Each row is traced by its name or text, so a failure points to its case.
 */
#include <gtest/gtest.h>
#include <string>

#include "core/vlibc_error.h"
#include "system/checksum_internal.h"
#include "system/vela_system.h"

namespace {

// One row of the split table. rgszFields holds the expected CRC, size, name, position and sum in
// that order, and is compared only when result is 0.
struct LineCase {
    const char *szName;
    std::string line;
    int result;
    const char *rgszFields[5];
};

// This name is longer than the name field holds. The parser keeps the first 255 characters, which
// is kCutName. The five characters left over become field 4, so the real position "4" moves into
// field 5.
const std::string kLongName(260, 'n');
const std::string kCutName(255, 'n');

// The CRC and the sum keep 15 characters each, and the name keeps 255. The rest of a cut field is
// read as the next field, as the 16-digit CRC row shows. Only blanks and tabs separate fields, so
// a carriage return stays in field 5. A newline ends the line, so a fifth field after it does not
// count.
const LineCase kLineCases[] = {
    {"five fields", "3421780262 9 zImage 12 200\n", 0, {"3421780262", "9", "zImage", "12", "200"}},
    {"runs of blanks and tabs, leading blanks", " \t 1\t\t2  dir/f \t 4 5\n", 0, {"1", "2", "dir/f", "4", "5"}},
    {"no newline at the end", "1 2 f 4 5", 0, {"1", "2", "f", "4", "5"}},
    {"anything behind field 5 is ignored", "1 2 f 4 5 six seven\n", 0, {"1", "2", "f", "4", "5"}},
    {"a carriage return belongs to the field", "1 2 f 4 5\r\n", 0, {"1", "2", "f", "4", "5\r"}},
    {"a 16-digit CRC is cut and its rest begins field 2", "1234567890123456 9 f 4 5\n", 0,
     {"123456789012345", "6", "9", "f", "4"}},
    {"field 5 cut at 15 characters", "1 2 f 4 5555555555555559\n", 0, {"1", "2", "f", "4", "555555555555555"}},
    {"a 260-character name is cut at 255", "1 2 " + kLongName + " 4 5\n", 0,
     {"1", "2", kCutName.c_str(), "nnnnn", "4"}},
    {"64-bit position", "1 1500000000 big 2999999996 7\n", 0, {"1", "1500000000", "big", "2999999996", "7"}},
    {"field 5 missing", "1 2 f 4\n", ERR_CHECKSUM_MISMATCH, {}},
    {"field 5 behind the newline", "1 2 f 4\n5", ERR_CHECKSUM_MISMATCH, {}},
    {"empty line", "\n", ERR_CHECKSUM_MISMATCH, {}},
    {"nothing at all", "", ERR_CHECKSUM_MISMATCH, {}},
    {"only blanks", " \t \n", ERR_CHECKSUM_MISMATCH, {}},
};

TEST(ChecksumLineTest, SplitsFieldsByTheListFormat)
{
    for (const LineCase &c : kLineCases) {
        SCOPED_TRACE(c.szName);
        CHECKSUM_LINE line{};
        // ASSERT ends the whole loop at the first wrong return code. After that, the field checks
        // below would compare meaningless values.
        ASSERT_EQ(VELAChecksumLineParse(c.line.c_str(), &line), c.result);
        if (c.result != 0) {
            continue;
        }
        EXPECT_STREQ(line.szCrc, c.rgszFields[0]);
        EXPECT_STREQ(line.szSize, c.rgszFields[1]);
        EXPECT_STREQ(line.szName, c.rgszFields[2]);
        EXPECT_STREQ(line.szPosition, c.rgszFields[3]);
        EXPECT_STREQ(line.szSum, c.rgszFields[4]);
    }
}

TEST(ChecksumLineTest, RejectsNullArguments)
{
    CHECKSUM_LINE line{};
    EXPECT_EQ(VELAChecksumLineParse(nullptr, &line), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VELAChecksumLineParse("1 2 f 4 5", nullptr), ERR_BAD_PARAMETERS);
}

TEST(ChecksumLineTest, ReadsNumbersAsStrtolDoesButIn64Bits)
{
    struct {
        const char *szText;
        int64_t value;
    } const kCases[] = {
        {"123", 123},       {"-5", -5}, {"+7", 7}, {"12ab", 12}, {"ab", 0}, {"", 0}, {"-", 0},
        {"3000000000", 3000000000LL}, {"999999999999999", 999999999999999LL},
    };
    // ParseNumber stops at the first non-digit after an optional sign, and gives 0 when no digit
    // comes first: "12ab" gives 12, and "ab", "" and "-" give 0. The values 3000000000 and
    // 999999999999999 check that no 32-bit limit applies.
    for (const auto &c : kCases) {
        EXPECT_EQ(vela::checksum::ParseNumber(c.szText), c.value) << c.szText;
    }
}

// What the checksum program printed first is a checksum line of a file
// only as the program writes one: two decimal numbers without sign or
// leading zero, the second the file's size; its name may follow or not.
TEST(ChecksumLineTest, TakesTheChecksumProgramsLineOnlyAsItWritesIt)
{
    struct {
        const char *szLine;
        int64_t cbFile;
        int result;
    } const kCases[] = {
        {"3421780262 5000 zImage\n", 5000, 0},
        {"3421780262 5000\n", 5000, 0},
        {"  3421780262\t5000 zImage", 5000, 0},
        {"4294967295 0 empty\n", 0, 0},
        {"0 5000 zImage\n", 5000, 0},
        {"3421780262 05000 zImage\n", 5000, ERR_CHECKSUM_MISMATCH},
        {"03421780262 5000 zImage\n", 5000, ERR_CHECKSUM_MISMATCH},
        {"00 5000 zImage\n", 5000, ERR_CHECKSUM_MISMATCH},
        {"3421780262 00 empty\n", 0, ERR_CHECKSUM_MISMATCH},
        {"3421780262 +5000 zImage\n", 5000, ERR_CHECKSUM_MISMATCH},
        {"-1 5000 zImage\n", 5000, ERR_CHECKSUM_MISMATCH},
        {"3421780262 4999 zImage\n", 5000, ERR_CHECKSUM_MISMATCH},
        {"3421780262\n", 5000, ERR_CHECKSUM_MISMATCH},
        {"cksum: warning: clock skew\n", 5000, ERR_CHECKSUM_MISMATCH},
        {"", 0, ERR_CHECKSUM_MISMATCH},
    };
    // The size must equal cbFile exactly, so 4999 fails against 5000. A CRC of "0" passes, but
    // "00", a leading zero or a sign does not.
    for (const auto &c : kCases) {
        EXPECT_EQ(VELAChecksumProgramLineCheck(c.szLine, c.cbFile), c.result) << c.szLine;
    }
    EXPECT_EQ(VELAChecksumProgramLineCheck(nullptr, 0), ERR_BAD_PARAMETERS);
}

// When fValid is false, ParseTrailer must return false, and the expected counts are not compared.
struct TrailerCase {
    const char *szLine;
    bool fValid;
    vela::checksum::Trailer trailer;
};

// The "#" must stand in the first column. The keyword is matched case-sensitively and must end at
// a blank. Exactly three numbers are needed, and text after them is ignored. Negative values and
// values above 32 bits are kept as given.
const TrailerCase kTrailerCases[] = {
    {"# Velacksum 10 20 30", true, {10, 20, 30}},
    {"#Velacksum 10 20 30", true, {10, 20, 30}},
    {"#\t Velacksum\t10  20\t30 and more", true, {10, 20, 30}},
    {"# Velacksum -1 3000000000 0", true, {-1, 3000000000LL, 0}},
    {"# Velacksum 10 20", false, {}},
    {"# velacksum 10 20 30", false, {}},
    {"# VelacksumX 10 20 30", false, {}},
    {"# comment", false, {}},
    {"#", false, {}},
    {" # Velacksum 10 20 30", false, {}},
    {"Velacksum 10 20 30", false, {}},
};

TEST(ChecksumLineTest, ParsesTheTrailer)
{
    for (const TrailerCase &c : kTrailerCases) {
        SCOPED_TRACE(c.szLine);
        vela::checksum::Trailer trailer{};
        ASSERT_EQ(vela::checksum::ParseTrailer(c.szLine, trailer), c.fValid);
        if (c.fValid) {
            EXPECT_EQ(trailer.sizes, c.trailer.sizes);
            EXPECT_EQ(trailer.positions, c.trailer.positions);
            EXPECT_EQ(trailer.sums, c.trailer.sums);
        }
    }
}

}  // namespace
