/*
 * Checks VELAChecksumSample. It takes a path, plus a stored value passed in through the position
 * pointer. On success it writes a sample position, the unsigned sum of up to four bytes read
 * there, and the entry's size. The stored value means position plus size, and -1 asks for a
 * position to be drawn. The tests feed back the returned position plus the size and expect the
 * same bytes to be sampled again. Device nodes, FIFOs, empty files and symbolic links get results
 * without their links being followed, and a sparse file checks the 64-bit arithmetic.
 */
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/vlibc_error.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "system/vela_system.h"

namespace {

using vela::test::WriteFile;

// Builds a string from byte values so that zero bytes and values above 127 can be written. Each
// value is truncated to a char.
std::string Bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

struct Outcome {
    int result;
    int64_t position;
    int32_t sum;
    int64_t size;
};

// position starts at the stored value because the call reads its input from there. sum and size
// start at -1, so an output the call never wrote stays visible.
Outcome Sample(const std::string &path, int64_t stored)
{
    Outcome out{0, stored, -1, -1};
    out.result = VELAChecksumSample(path.c_str(), &out.position, &out.sum, &out.size);
    return out;
}

struct RegularCase {
    const char *szName;
    std::string contents;
    int64_t storedPosition;  // the stored value is this plus the size
    int result;
    int64_t position;
    int32_t sum;
};

// Traced from the rows with the 10-byte file: a stored value of 18 means position 8, which leaves
// fewer than four bytes, so the expected sample moves to 4 and sums bytes 4 to 7. Files shorter
// than four bytes are summed whole from 0. A stored value of 9, one below the size, is out of
// range, and position 100 fails on reading.
const RegularCase kRegularCases[] = {
    {"a 2-byte file samples both bytes from 0", Bytes({1, 2}), 1, 0, 0, 3},
    {"four bytes inside the file stay put", Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 3, 0, 3, 3 + 4 + 5 + 6},
    {"position 8 of 10 bytes moves to 4", Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 8, 0, 4, 4 + 5 + 6 + 7},
    {"position 9 of 10 bytes moves to 5", Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 9, 0, 5, 5 + 6 + 7 + 8},
    {"position 3 of 5 bytes moves to size minus 4", Bytes({0, 1, 2, 3, 4}), 3, 0, 1, 1 + 2 + 3 + 4},
    {"position 2 of 3 bytes reads the whole file from 0", Bytes({10, 20, 30}), 2, 0, 0, 60},
    {"bytes are summed unsigned", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, 0, 0, 4 * 255},
    {"stored value below the size", Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), -1, ERR_OUT_OF_RANGE, 0, 0},
    {"position far beyond the end", Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 100, ERR_READ_FAILED, 0, 0},
};

TEST(ChecksumSampleTest, RegularFiles)
{
    vela::test::TempDir dir;
    for (const RegularCase &c : kRegularCases) {
        SCOPED_TRACE(c.szName);
        std::string path = dir.path() + "/file";
        EXPECT_TRUE(WriteFile(path, c.contents));
        const int64_t size = static_cast<int64_t>(c.contents.size());
        // Every row rewrites the same path, so the stored value is built from this row's size.
        Outcome out = Sample(path, c.storedPosition + size);
        ASSERT_EQ(out.result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(out.sum, -1) << "outputs are written only on success";
            continue;
        }
        EXPECT_EQ(out.position, c.position);
        EXPECT_EQ(out.sum, c.sum);
        EXPECT_EQ(out.size, size);
        // The recorded position samples the same bytes again.
        Outcome again = Sample(path, out.position + size);
        EXPECT_EQ(again.position, out.position);
        EXPECT_EQ(again.sum, out.sum);
    }
}

TEST(ChecksumSampleTest, DrawnPositionLeavesFourBytesAndIsRepeatable)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/file";
    std::string contents;
    for (int i = 0; i < 1000; ++i) {
        contents.push_back(static_cast<char>(i * 7));
    }
    EXPECT_TRUE(WriteFile(path, contents));
    // The drawn position must leave four bytes, so for 1000 bytes it lies between 0 and 996.
    // Feeding back position plus 1000 must return the same position and sum.
    for (int draw = 0; draw < 20; ++draw) {
        Outcome out = Sample(path, -1);
        ASSERT_EQ(out.result, 0);
        EXPECT_GE(out.position, 0);
        EXPECT_LE(out.position, 996);
        Outcome again = Sample(path, out.position + 1000);
        EXPECT_EQ(again.position, out.position);
        EXPECT_EQ(again.sum, out.sum);
    }
}

TEST(ChecksumSampleTest, EntriesWithoutContentsGetFixedValues)
{
    vela::test::TempDir dir;
    const std::string block = dir.path() + "/block";
    const std::string character = dir.path() + "/char";
    const std::string fifo = dir.path() + "/fifo";
    const std::string empty = dir.path() + "/empty";
    ASSERT_EQ(mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(mknod(character.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(WriteFile(empty, ""));
    struct {
        const std::string &path;
        Outcome expected;
    } const kCases[] = {
        {block, {0, 117, 2552, 0}},
        {character, {0, 130, 1814, 0}},
        {fifo, {0, 51, 1824, 0}},
        {empty, {0, 0, 2767, 0}},
    };
    for (const auto &c : kCases) {
        // For these entries the stored value is ignored: -1, 0 and 12345 each give the row's fixed
        // position and sum, with size 0 and success.
        for (int64_t stored : {int64_t{-1}, int64_t{0}, int64_t{12345}}) {
            SCOPED_TRACE(c.path + " stored " + std::to_string(stored));
            Outcome out = Sample(c.path, stored);
            EXPECT_EQ(out.result, 0);
            EXPECT_EQ(out.position, c.expected.position);
            EXPECT_EQ(out.sum, c.expected.sum);
            EXPECT_EQ(out.size, c.expected.size);
        }
    }
}

TEST(ChecksumSampleTest, SymbolicLinkIsNeverFollowed)
{
    vela::test::TempDir dir;
    std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink("no-such-target", link.c_str()), 0);
    // lstat reports the link's size as the length of its target text, which is 14 for
    // "no-such-target". So the stored value 19 means position 5, and 13 is below the size and out
    // of range.
    Outcome out = Sample(link, 14 + 5);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.position, 5);
    EXPECT_EQ(out.sum, 5);
    EXPECT_EQ(out.size, 14);
    EXPECT_EQ(Sample(link, 13).result, ERR_OUT_OF_RANGE);
}

TEST(ChecksumSampleTest, MissingEntryAndBadArguments)
{
    vela::test::TempDir dir;
    // A missing path fails at the status query, with outputs left unwritten.
    EXPECT_EQ(Sample(dir.path() + "/missing", -1).result, ERR_STAT_FAILED);
    int64_t position = 0;
    int32_t sum = 0;
    int64_t size = 0;
    EXPECT_EQ(VELAChecksumSample(nullptr, &position, &sum, &size), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VELAChecksumSample("/", nullptr, &sum, &size), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VELAChecksumSample("/", &position, nullptr, &size), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VELAChecksumSample("/", &position, &sum, nullptr), ERR_BAD_PARAMETERS);
}

// Position plus size of a file above 1 GiB passes 2^31.
TEST(ChecksumSampleTest, SparseFileAboveOneGibibyte)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/big";
    // Just above 1 GiB, so position plus size exceeds INT32_MAX.
    constexpr int64_t kSize = (int64_t{1} << 30) + 65536;
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Only the last four bytes are written. The rest of the file is a hole that reads as
        // zeros.
        ASSERT_EQ(pwrite(fd, "\x10\x20\x30\x40", 4, kSize - 4), 4);
        close(fd);
    }
    // This is 2^31 + 131068, which needs 64 bits to reach position kSize - 4.
    const int64_t stored = (kSize - 4) + kSize;
    ASSERT_GT(stored, INT32_MAX);
    Outcome out = Sample(path, stored);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.position, kSize - 4);
    EXPECT_EQ(out.sum, 0x10 + 0x20 + 0x30 + 0x40);
    EXPECT_EQ(out.size, kSize);
}

}  // namespace
