/*
 * Exercises the verification of a partition's checksum list inside a sandbox. Each test lays out
 * files under /tmp/part and writes a list at SZ_CHECKSUM_FILE, built from lines that LineFor
 * derives from the files themselves. It then checks the code, the fault and the reason that the
 * VELAChecksum calls return. LineFor, TrailerFor and WithField build and alter lines through
 * VELAChecksumLineParse, so a list differs from a valid one only in the part that a case names.
 * Table tests share one sandbox and rewrite the list before each case, while tests that bind-mount
 * /usr/bin/cksum or plant names in /tmp take a fresh sandbox for every case so nothing carries
 * over.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "core/vlibc_error.h"
#include "core/vlibc_proc.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "system/vela_system.h"

namespace {

using vela::test::ApplianceCorner;
using vela::test::ReadFile;
using vela::test::RunInSandbox;
using vela::test::WriteFile;

// Every test builds its partition here; PathOf joins names under it, and Verify and all the list
// writes point at it.
constexpr const char kDir[] = "/tmp/part";

std::string PathOf(const std::string &name)
{
    return std::string(kDir) + "/" + name;
}

// "CRC SIZE" as the appliance's cksum prints them for the file.
std::string CksumWords(const std::string &path)
{
    // Runs the appliance's cksum on the one file and reads its output through a pipe; if it cannot
    // start, the expectation fails and an empty string is returned so the caller still gets a
    // value.
    FILE *pOutput = VLIBCProcPopen(SZ_CKSUM_PROGRAM, "r", "-o", "3", path.c_str(), nullptr);
    EXPECT_NE(pOutput, nullptr);
    if (pOutput == nullptr) {
        return "";
    }
    char line[512] = "";
    EXPECT_NE(fgets(line, sizeof line, pOutput), nullptr);
    VLIBCProcPclose(pOutput);
    std::string text(line);
    // Cuts at the second space. For output "123 5000 /tmp/part/zImage" the first find gives 3, the
    // second search starts at 4 and finds 8, and substr(0, 8) gives "123 5000".
    size_t end = text.find(' ', text.find(' ') + 1);
    return text.substr(0, end);
}

// A file line as a writer makes it: cksum's words for ordinary files (the
// fixed "0 0" or "0 LENGTH" of the reference line otherwise), the name, the
// sample position plus size and the sampled sum.
std::string LineFor(const std::string &name, int64_t stored = -1)
{
    const std::string path = PathOf(name);
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // The stored value goes in, -1 by default, and VELAChecksumSample writes back the sample
    // position, the sampled sum and the size used in the line below.
    int64_t position = stored;
    int32_t sum = 0;
    int64_t size = 0;
    EXPECT_EQ(VELAChecksumSample(path.c_str(), &position, &sum, &size), 0) << path;
    std::string words;
    // Device nodes and FIFOs get the fixed words "0 0". A link gets its own length from lstat,
    // which is 6 for "link" pointing to "zImage". Only the remaining files are run through cksum.
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        words = "0 0";
    } else if (S_ISLNK(st.st_mode)) {
        words = "0 " + std::to_string(st.st_size);
    } else {
        words = CksumWords(path);
    }
    // The fourth field is position plus size. Tests that pass a stored value choose it as a sample
    // position plus the file's size, as 3000 + 5000 for the kernel.
    return words + " " + name + " " + std::to_string(position + size) + " " + std::to_string(sum) + "\n";
}

// Sums the size, position and sampled-sum fields of the given lines in 64 bits. One kernel line of
// size 5000, position field P and sum S gives "# Velacksum 5000 P S\n", and no lines at all give
// "# Velacksum 0 0 0\n".
std::string TrailerFor(const std::vector<std::string> &lines)
{
    int64_t sizes = 0;
    int64_t positions = 0;
    int64_t sums = 0;
    for (const std::string &text : lines) {
        CHECKSUM_LINE line{};
        EXPECT_EQ(VELAChecksumLineParse(text.c_str(), &line), 0);
        sizes += std::stoll(line.szSize);
        positions += std::stoll(line.szPosition);
        sums += std::stoll(line.szSum);
    }
    return "# Velacksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " + std::to_string(sums) +
           "\n";
}

std::string Join(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line;
    }
    return text;
}

// Replaces field number (0-based) of a line.
std::string WithField(const std::string &line, size_t index, const std::string &value)
{
    CHECKSUM_LINE fields{};
    EXPECT_EQ(VELAChecksumLineParse(line.c_str(), &fields), 0);
    // The parts are kept in the order CRC, size, name, position, sampled sum, so index 0 is the
    // CRC, 2 the name and 4 the sum. The rebuilt line uses single spaces and always ends in a
    // newline.
    std::string parts[] = {fields.szCrc, fields.szSize, fields.szName, fields.szPosition, fields.szSum};
    parts[index] = value;
    return parts[0] + " " + parts[1] + " " + parts[2] + " " + parts[3] + " " + parts[4] + "\n";
}

// The partition of the tests: images, a name with a directory, an empty
// file, a link, device nodes and a FIFO.
void LayOutPartition()
{
    // Both directories come first because the files below need them. In a helper, an ASSERT
    // failure returns only from LayOutPartition, and the calling test carries on.
    ASSERT_EQ(mkdir(kDir, 0755), 0);
    ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0755), 0);
    std::string kernel;
    // 5000 bytes generated from i * 31 + 7, so the kernel's size, CRC and sampled values are the
    // same in every run.
    for (int i = 0; i < 5000; ++i) {
        kernel.push_back(static_cast<char>(i * 31 + 7));
    }
    EXPECT_TRUE(WriteFile(PathOf("zImage"), kernel));
    EXPECT_TRUE(WriteFile(PathOf("rd.gz"), "rd"));
    EXPECT_TRUE(WriteFile(PathOf("sub/vendor"), "vendor data\n"));
    EXPECT_TRUE(WriteFile(PathOf("empty"), ""));
    // A relative link to zImage. LineFor reads it with lstat, so the link itself is listed, not
    // its target.
    ASSERT_EQ(symlink("zImage", PathOf("link").c_str()), 0);
    ASSERT_EQ(mknod(PathOf("block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(mknod(PathOf("char").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
}

// fStrict 0 asks for the lenient verification and 1 for the strict one; ListCases expects only the
// strict one to demand a valid trailer.
int Verify(int fStrict)
{
    return VELAChecksumFileVerifyEx(kDir, fStrict);
}

// A list to write and the codes that lenient and strict verification are each expected to return
// for it.
struct ListCase {
    const char *szName;
    // A function rather than a string, so the lines are computed from the files as they are when
    // the case runs.
    std::function<std::string()> makeList;
    int lenient;
    int strict;
};

// The cases run in order against one partition. Comment lines, empty lines, lines short of a
// field, and a CRC given an extra leading zero are all expected to be mismatches in both modes:
// the list has no comment or blank lines, and its words are compared as text. A missing file, a
// negative stored position and a directory fed to cksum each give their own code, and the first
// failing line decides the result.
std::vector<ListCase> ListCases()
{
    // One line for each kind of entry that LayOutPartition makes.
    auto all = [] {
        return std::vector<std::string>{LineFor("zImage"), LineFor("rd.gz"), LineFor("sub/vendor"),
                                        LineFor("empty"),  LineFor("link"),  LineFor("block"),
                                        LineFor("char"),   LineFor("fifo")};
    };
    auto kernel = [] { return LineFor("zImage"); };
    // A lone valid line passes leniently, but strict verification answers mismatch because it has
    // no trailer. In the long-line case the 600 spaces fill a first 511-character piece with no
    // fields, which fails as a line on its own.
    return {
        {"one valid line without a trailer", [=] { return kernel(); }, 0, ERR_CHECKSUM_MISMATCH},
        {"every kind of entry with a trailer",
         [=] {
             auto lines = all();
             return Join(lines) + TrailerFor(lines);
         },
         0, 0},
        {"trailer without a blank after #",
         [=] {
             std::string line = kernel();
             // substr(2) drops the "# " of the trailer, so the list ends in "#Velacksum 5000 ...",
             // and both modes still accept it.
             return line + "#" + TrailerFor({line}).substr(2);
         },
         0, 0},
        {"lines after the trailer are not read",
         [=] {
             std::string line = kernel();
             // The text after a valid trailer would fail if it were read, so a result of 0 shows
             // that reading stops at the trailer.
             return line + TrailerFor({line}) + "not a line\n\n";
         },
         0, 0},
        {"trailer whose size sum differs",
         [=] {
             // This case and the next two each raise one of the three trailer sums by 1, and both
             // modes must reject the list.
             std::string line = kernel();
             CHECKSUM_LINE f{};
             VELAChecksumLineParse(line.c_str(), &f);
             return line + "# Velacksum " + std::to_string(std::stoll(f.szSize) + 1) + " " + f.szPosition + " " +
                    f.szSum + "\n";
         },
         ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"trailer whose position sum differs",
         [=] {
             std::string line = kernel();
             CHECKSUM_LINE f{};
             VELAChecksumLineParse(line.c_str(), &f);
             return line + "# Velacksum " + f.szSize + " " + std::to_string(std::stoll(f.szPosition) + 1) + " " +
                    f.szSum + "\n";
         },
         ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"trailer whose byte sum differs",
         [=] {
             std::string line = kernel();
             CHECKSUM_LINE f{};
             VELAChecksumLineParse(line.c_str(), &f);
             return line + "# Velacksum " + f.szSize + " " + f.szPosition + " " +
                    std::to_string(std::stoll(f.szSum) + 1) + "\n";
         },
         ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"trailer missing a sum", [=] { return kernel() + "# Velacksum 5000\n"; }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"only a trailer of zeros", [] { return std::string("# Velacksum 0 0 0\n"); }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"empty list", [] { return std::string(); }, ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"comment line after a valid line", [=] { return kernel() + "# images\n"; }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"comment line first", [=] { return "# images\n" + kernel(); }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"empty line between valid lines", [=] { return kernel() + "\n" + LineFor("rd.gz"); },
         ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"line with a field missing", [] { return std::string("1 2 zImage 4\n"); }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"CRC written with a leading zero", [=] { return std::string("0").append(kernel()); }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"CRC differs", [=] { return WithField(kernel(), 0, "12345"); }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"size differs", [=] { return WithField(kernel(), 1, "5001"); }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"sampled sum differs", [=] { return WithField(kernel(), 4, "1021"); }, ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"a negative stored position is never drawn anew", [=] { return WithField(kernel(), 3, "-1"); },
         ERR_OUT_OF_RANGE, ERR_OUT_OF_RANGE},
        {"listed file missing", [=] { return WithField(kernel(), 2, "zImage.old"); }, ERR_STAT_FAILED,
         ERR_STAT_FAILED},
        {"cksum fails on a directory", [] { return std::string("0 0 sub 0 0\n"); }, ERR_GENERIC_FAILURE,
         ERR_GENERIC_FAILURE},
        {"a line longer than 511 characters is judged in pieces",
         [=] { return std::string(600, ' ') + kernel(); }, ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"the first failing line ends the verification",
         [=] { return WithField(kernel(), 2, "gone") + "garbage\n"; }, ERR_STAT_FAILED, ERR_STAT_FAILED},
    };
}

TEST(ChecksumFileVerifyTest, LenientAndStrictVerificationOfLists)
{
    RunInSandbox([] {
        LayOutPartition();
        for (const ListCase &c : ListCases()) {
            SCOPED_TRACE(c.szName);
            // The list is rewritten before each case, so all three calls below read the same file
            // and no earlier list survives.
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), c.makeList()));
            EXPECT_EQ(Verify(0), c.lenient);
            EXPECT_EQ(Verify(1), c.strict);
            // VELAChecksumFileVerify is expected to answer exactly as the lenient mode does in
            // every case.
            EXPECT_EQ(VELAChecksumFileVerify(kDir), c.lenient);
        }
    }, ApplianceCorner());
}

TEST(ChecksumFileVerifyTest, ChangedContentsAreCaught)
{
    RunInSandbox([] {
        LayOutPartition();
        const std::string path = PathOf("zImage");
        // Kept so that each change starts again from the unchanged kernel.
        const std::string original = ReadFile(path);
        struct Change {
            const char *szName;
            std::function<std::string(const std::string &, int64_t)> change;
            int result;
        };
        const Change kChanges[] = {
            {"same size and sample, other bytes: the CRC catches it",
             [](const std::string &data, int64_t position) {
                 std::string changed = data;
                 // With position 3000 the byte at index 0 is flipped. It lies before the sample,
                 // so the size and the sampled sum stay the same and only the CRC can notice. The
                 // other branch flips the last byte, for positions of 100 or less.
                 size_t at = position > 100 ? 0 : data.size() - 1;
                 changed[at] = static_cast<char>(changed[at] ^ 0x55);
                 return changed;
             },
             ERR_CHECKSUM_MISMATCH},
            {"grown past the stored value", [](const std::string &data, int64_t) { return data + data; },
             ERR_OUT_OF_RANGE},
            {"grown a little", [](const std::string &data, int64_t) { return data + "x"; },
             ERR_CHECKSUM_MISMATCH},
            {"shrunk below the sample position",
             [](const std::string &data, int64_t position) { return data.substr(0, position / 2); },
             ERR_READ_FAILED},
            {"shrunk a little", [](const std::string &data, int64_t) { return data.substr(0, data.size() - 1); },
             ERR_CHECKSUM_MISMATCH},
        };
        for (const Change &c : kChanges) {
            SCOPED_TRACE(c.szName);
            EXPECT_TRUE(WriteFile(path, original));
            // A position well inside the file, so every change has room.
            const int64_t position = 3000;
            // The line records 3000 + 5000 = 8000. The doubled 10000-byte file passes that value
            // and is expected out of range. Files of 5001 or 4999 bytes stay under it and fail on
            // their numbers. At 1500 bytes the sample position lies past the end, which gives a
            // read failure.
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), LineFor("zImage", position + 5000)));
            // The unchanged file must verify first; otherwise the code after the change would
            // prove nothing about the change.
            ASSERT_EQ(Verify(0), 0);
            EXPECT_TRUE(WriteFile(path, c.change(original, position)));
            EXPECT_EQ(Verify(0), c.result);
        }
    }, ApplianceCorner());
}

TEST(ChecksumFileVerifyTest, SparseFileAboveOneGibibyteVerifies)
{
    RunInSandbox([] {
        ASSERT_EQ(mkdir(kDir, 0755), 0);
        // 1 GiB plus 64 KiB, so the line's position field, about twice this, exceeds INT32_MAX.
        constexpr int64_t kSize = (int64_t{1} << 30) + 65536;
        {
            // Only the last five bytes are written. The rest of the file is a hole that reads as
            // zeros, so the file takes little space on disk.
            int fd = open(PathOf("hda1.tgz").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, "\x01\x02\x03\x04\x05", 5, kSize - 5), 5);
            close(fd);
        }
        // The stored value (kSize - 4) + kSize makes the sample start at kSize - 4. That covers
        // the written bytes 2, 3, 4 and 5, whose sum is the 14 checked below.
        const std::string line = LineFor("hda1.tgz", (kSize - 4) + kSize);
        CHECKSUM_LINE fields{};
        ASSERT_EQ(VELAChecksumLineParse(line.c_str(), &fields), 0);
        // The field is 2 * kSize - 4 = 2147614716, which is above INT32_MAX.
        ASSERT_GT(std::stoll(fields.szPosition), INT32_MAX);
        EXPECT_STREQ(fields.szSum, "14");
        EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), line + TrailerFor({line})));
        EXPECT_EQ(Verify(1), 0);
        // A writer that kept 32-bit sums wrapped the trailer's position sum.
        const int64_t wrapped = static_cast<int32_t>(static_cast<uint32_t>(std::stoll(fields.szPosition)));
        // Cutting 2147614716 to 32 bits gives 2147614716 - 4294967296 = -2147352580, hence the
        // negative check.
        ASSERT_LT(wrapped, 0);
        EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), line + "# Velacksum " + fields.szSize + " " +
                                                    std::to_string(wrapped) + " " + fields.szSum + "\n"));
        // Strict verification is expected to accept the trailer with the wrapped position sum as
        // well as the one with the full 64-bit sum.
        EXPECT_EQ(Verify(1), 0);
    }, ApplianceCorner());
}

TEST(ChecksumFileVerifyTest, MissingListAndEmptyDirectory)
{
    RunInSandbox([] {
        ASSERT_EQ(mkdir(kDir, 0755), 0);
        // An existing directory without a list gives ERR_OPEN_FAILED. A null or empty directory is
        // refused with ERR_EMPTY_PATH.
        EXPECT_EQ(Verify(0), ERR_OPEN_FAILED);
        EXPECT_EQ(VELAChecksumFileVerify(nullptr), ERR_EMPTY_PATH);
        EXPECT_EQ(VELAChecksumFileVerify(""), ERR_EMPTY_PATH);
        EXPECT_EQ(VELAChecksumFileVerifyEx(nullptr, 1), ERR_EMPTY_PATH);
        // The one-name verification fills its result on every return.
        for (const char *szDir : {static_cast<const char *>(nullptr), ""}) {
            CHECKSUM_NAME_RESULT result;
            // Filling the struct with 0x5A first makes every field non-zero, so the zero and the
            // reason checked below must have been written by the call.
            memset(&result, 0x5A, sizeof(result));
            EXPECT_EQ(VELAChecksumFileVerifyName(szDir, "zImage", &result), ERR_EMPTY_PATH);
            EXPECT_EQ(result.fListed, 0);
            EXPECT_EQ(result.fault, CHECKSUM_FAULT_CHECK);
            EXPECT_STREQ(result.szReason, "no directory or name to check");
        }
    }, ApplianceCorner());
}

// A list is only ever a regular file at its name: a link to a good list
// elsewhere does not verify, and a FIFO does not hold the reader.
TEST(ChecksumFileVerifyTest, ListThatIsNoRegularFileIsNotOpened)
{
    RunInSandbox([] {
        LayOutPartition();
        // A valid list placed outside the partition. The link to it under the list's name is
        // expected not to be followed.
        EXPECT_TRUE(WriteFile("/tmp/good.vela", LineFor("zImage")));
        ASSERT_EQ(symlink("/tmp/good.vela", PathOf(SZ_CHECKSUM_FILE).c_str()), 0);
        EXPECT_EQ(Verify(0), ERR_OPEN_FAILED);
        ASSERT_EQ(unlink(PathOf(SZ_CHECKSUM_FILE).c_str()), 0);
        // A FIFO with no writer would block a plain open for reading; the verification must return
        // ERR_OPEN_FAILED instead of waiting.
        ASSERT_EQ(mkfifo(PathOf(SZ_CHECKSUM_FILE).c_str(), 0600), 0);
        EXPECT_EQ(Verify(0), ERR_OPEN_FAILED);
        CHECKSUM_NAME_RESULT result;
        // The one-name check blames the list, not zImage, and does not report the name as listed.
        EXPECT_EQ(VELAChecksumFileVerifyName(kDir, "zImage", &result), ERR_OPEN_FAILED);
        EXPECT_EQ(result.fault, CHECKSUM_FAULT_LIST) << result.szReason;
        EXPECT_EQ(result.fListed, 0);
    }, ApplianceCorner());
}

// A list, and what the verification of one name in it answers.
struct ONE_NAME_CASE {
    const char *szName;
    std::string list;
    // result is the expected return code, fListed whether a line of the name was reached, and
    // fault where the failure is laid.
    int result;
    int fListed;
    CHECKSUM_FAULT fault;
};

// Only the files of the one name are examined; the other lines are read as
// the whole list's verification reads them, so that no line above hides
// the name's own. The file is at fault only when its own line fails on its
// content; any other failure of the list is the list's, also below the
// file's line.
TEST(ChecksumFileVerifyTest, VerifiesTheLinesOfOneName)
{
    RunInSandbox([] {
        LayOutPartition();
        const std::string kernel = LineFor("zImage");
        const std::string ramdisk = LineFor("rd.gz");
        // rd.gz's line with sampled sum 1 would fail against rd.gz, so the cases that pass with it
        // show that the files of other names are not examined.
        const std::string otherRamdisk = WithField(ramdisk, 4, "1");
        // A changed kernel whose line the list keeps as it was.
        const std::string changedKernel = WithField(kernel, 0, "1");
        constexpr CHECKSUM_FAULT kNone = CHECKSUM_FAULT_NONE;
        constexpr CHECKSUM_FAULT kFile = CHECKSUM_FAULT_FILE;
        constexpr CHECKSUM_FAULT kList = CHECKSUM_FAULT_LIST;
        // In "it grew past its line" the stored 4000 is below zImage's 5000 bytes, hence
        // ERR_OUT_OF_RANGE. fListed stays 0 wherever the list fails above the name's line, because
        // that line is never reached, and is 1 where it fails below. The trailer cases show the
        // trailer sums every listed line, of any name.
        const ONE_NAME_CASE kCases[] = {
            {"its line matches", ramdisk + kernel, 0, 1, kNone},
            {"no line of its own", ramdisk + otherRamdisk, 0, 0, kNone},
            {"its sampled sum differs", ramdisk + WithField(kernel, 4, "1"), ERR_CHECKSUM_MISMATCH, 1, kFile},
            {"its size differs", WithField(kernel, 1, "5001"), ERR_CHECKSUM_MISMATCH, 1, kFile},
            {"its CRC differs", changedKernel, ERR_CHECKSUM_MISMATCH, 1, kFile},
            {"it grew past its line", WithField(kernel, 3, "4000"), ERR_OUT_OF_RANGE, 1, kFile},
            {"a second line of it differs", kernel + changedKernel, ERR_CHECKSUM_MISMATCH, 1, kFile},
            {"lines after the trailer are not read", kernel + TrailerFor({kernel}) + WithField(kernel, 4, "1"), 0,
             1, kNone},
            {"a line of it after the trailer does not count", ramdisk + TrailerFor({ramdisk}) + changedKernel, 0, 0,
             kNone},
            {"the trailer sums the listed values of other names",
             otherRamdisk + kernel + TrailerFor({otherRamdisk, kernel}), 0, 1, kNone},
            {"a '#' line that is no trailer hides nothing", "#\n" + changedKernel, ERR_CHECKSUM_MISMATCH, 0, kList},
            {"a comment line above its line", ramdisk + "# comment\n" + kernel, ERR_CHECKSUM_MISMATCH, 0, kList},
            {"a trailer without its sums", ramdisk + "# Velacksum\n" + kernel, ERR_CHECKSUM_MISMATCH, 0, kList},
            {"a trailer whose sums differ", ramdisk + TrailerFor({kernel}) + kernel, ERR_CHECKSUM_MISMATCH, 0,
             kList},
            {"a trailer with no line above", TrailerFor({}) + changedKernel, ERR_CHECKSUM_MISMATCH, 0, kList},
            {"an empty line above its line", ramdisk + "\n" + kernel, ERR_CHECKSUM_MISMATCH, 0, kList},
            {"a line with a field missing", "1 2 rd.gz 3\n" + kernel, ERR_CHECKSUM_MISMATCH, 0, kList},
            {"a '#' line below its line", kernel + "#\n", ERR_CHECKSUM_MISMATCH, 1, kList},
            {"a trailer whose sums differ below its line", kernel + TrailerFor({ramdisk}), ERR_CHECKSUM_MISMATCH, 1,
             kList},
            {"a line with a field missing below its line", kernel + "1 2 rd.gz 3\n", ERR_CHECKSUM_MISMATCH, 1,
             kList},
            {"an empty line below its line", kernel + "\n" + ramdisk, ERR_CHECKSUM_MISMATCH, 1, kList},
            // A list that vouches for nothing lets nothing pass.
            {"an empty list", "", ERR_CHECKSUM_MISMATCH, 0, kList},
            {"a list of only a trailer", TrailerFor({}), ERR_CHECKSUM_MISMATCH, 0, kList},
        };
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.szName);
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), c.list));
            CHECKSUM_NAME_RESULT result;
            EXPECT_EQ(VELAChecksumFileVerifyName(kDir, "zImage", &result), c.result);
            EXPECT_EQ(result.fListed, c.fListed);
            EXPECT_EQ(result.fault, c.fault) << result.szReason;
            // A reason is expected exactly when the call fails, and an empty one when it succeeds.
            EXPECT_EQ(result.szReason[0] != '\0', c.result != 0) << result.szReason;
        }
    }, ApplianceCorner());
}

// An image listed under the name it takes elsewhere ("rd.gz" for the
// package's "rd.bin"): the lines of that name vouch for it.
TEST(ChecksumFileVerifyTest, LinesOfAnotherNameVouchForTheFile)
{
    RunInSandbox([] {
        LayOutPartition();
        const std::string kernel = LineFor("zImage");
        // The kernel's numbers under the name rd.gz.
        const std::string kernelAsRamdisk = WithField(kernel, 2, "rd.gz");
        const ONE_NAME_CASE kCases[] = {
            {"its line under the other name", kernel + kernelAsRamdisk, 0, 1, CHECKSUM_FAULT_NONE},
            {"the other name's line is another file's", kernel + LineFor("rd.gz"), ERR_OUT_OF_RANGE, 1,
             CHECKSUM_FAULT_FILE},
            {"no line of the other name", kernel, 0, 0, CHECKSUM_FAULT_NONE},
            {"an empty list", "", ERR_CHECKSUM_MISMATCH, 0, CHECKSUM_FAULT_LIST},
        };
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.szName);
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), c.list));
            CHECKSUM_NAME_RESULT result;
            // Lines named rd.gz are checked against the file zImage. In the second case, rd.gz's
            // own line has a stored value smaller than the kernel's 5000 bytes and is expected out
            // of range, laid on the file.
            EXPECT_EQ(VELAChecksumFileVerifyNameAs(kDir, "rd.gz", "zImage", &result), c.result);
            EXPECT_EQ(result.fListed, c.fListed);
            EXPECT_EQ(result.fault, c.fault) << result.szReason;
        }
        // The file of that name in the directory is left alone.
        EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), kernelAsRamdisk));
        CHECKSUM_NAME_RESULT result;
        // The line holds the kernel's values while rd.gz holds two bytes, so the sample lies past
        // its end, a read failure just as for a shrunk file.
        EXPECT_EQ(VELAChecksumFileVerifyName(kDir, "rd.gz", &result), ERR_READ_FAILED);
        EXPECT_EQ(result.fault, CHECKSUM_FAULT_FILE) << result.szReason;
    }, ApplianceCorner());
}

// An image under its own name and the name it takes where it is installed
// ("rd.bin" and "rd.gz"): the lines of both vouch for it, so they must all
// tell the same CRC and size, or the list is at fault whatever the file
// holds. The whole list is judged before the file.
TEST(ChecksumFileVerifyTest, LinesOfEveryNameVouchForTheFileAndAgree)
{
    RunInSandbox([] {
        LayOutPartition();
        const std::string kernel = LineFor("zImage");
        const std::string kernelAsRamdisk = WithField(LineFor("zImage"), 2, "rd.gz");
        const std::string vendor = LineFor("sub/vendor");
        const std::string changedKernel = WithField(kernel, 0, "1");
        constexpr CHECKSUM_FAULT kNone = CHECKSUM_FAULT_NONE;
        constexpr CHECKSUM_FAULT kFile = CHECKSUM_FAULT_FILE;
        constexpr CHECKSUM_FAULT kList = CHECKSUM_FAULT_LIST;
        // A line of rd.gz's real file disagrees in CRC and size with zImage's line, so the list is
        // at fault in either order. The size "05000" equals 5000 as a number but differs as text,
        // and that too counts as disagreement.
        const ONE_NAME_CASE kCases[] = {
            {"lines of both names, each with its own sample", kernel + vendor + kernelAsRamdisk, 0, 1, kNone},
            {"a line of its own name only", vendor + kernel, 0, 1, kNone},
            {"a line of the other name only", kernelAsRamdisk, 0, 1, kNone},
            {"a line of neither", vendor, 0, 0, kNone},
            {"the other name's line is another file's", kernel + LineFor("rd.gz"), ERR_CHECKSUM_MISMATCH, 1, kList},
            {"the other name's line comes first", LineFor("rd.gz") + kernel, ERR_CHECKSUM_MISMATCH, 1, kList},
            {"two lines of its own name differ", kernel + changedKernel, ERR_CHECKSUM_MISMATCH, 1, kList},
            {"a size written otherwise", kernel + WithField(kernelAsRamdisk, 1, "05000"), ERR_CHECKSUM_MISMATCH, 1,
             kList},
            {"lines that agree, and the file differs from them",
             changedKernel + WithField(kernelAsRamdisk, 0, "1"), ERR_CHECKSUM_MISMATCH, 1, kFile},
            {"a list broken below a line the file fails", changedKernel + "#\n", ERR_CHECKSUM_MISMATCH, 1, kList},
            {"a line after the trailer is not read", kernel + TrailerFor({kernel}) + LineFor("rd.gz"), 0, 1, kNone},
            {"an empty list", "", ERR_CHECKSUM_MISMATCH, 0, kList},
        };
        // Lines of both names are gathered, and the file checked is always zImage.
        const char *const rgszNames[] = {"zImage", "rd.gz"};
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.szName);
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), c.list));
            CHECKSUM_NAME_RESULT result;
            EXPECT_EQ(VELAChecksumFileVerifyNamesAs(kDir, rgszNames, 2, "zImage", &result), c.result);
            EXPECT_EQ(result.fListed, c.fListed);
            EXPECT_EQ(result.fault, c.fault) << result.szReason;
            EXPECT_EQ(result.szReason[0] != '\0', c.result != 0) << result.szReason;
        }
        CHECKSUM_NAME_RESULT result;
        const char *const rgszNoName[] = {nullptr};
        // A null entry in the names, a count of zero, a null file name and a null result are each
        // refused with ERR_EMPTY_PATH; only the first call's fault is checked.
        EXPECT_EQ(VELAChecksumFileVerifyNamesAs(kDir, rgszNoName, 1, "zImage", &result), ERR_EMPTY_PATH);
        EXPECT_EQ(result.fault, CHECKSUM_FAULT_CHECK);
        EXPECT_EQ(VELAChecksumFileVerifyNamesAs(kDir, rgszNames, 0, "zImage", &result), ERR_EMPTY_PATH);
        EXPECT_EQ(VELAChecksumFileVerifyNamesAs(kDir, rgszNames, 2, nullptr, &result), ERR_EMPTY_PATH);
        EXPECT_EQ(VELAChecksumFileVerifyNamesAs(kDir, rgszNames, 2, "zImage", nullptr), ERR_EMPTY_PATH);
    }, ApplianceCorner());
}

// The lines of a name are taken out of a list as its verification reads
// it, in pieces of 512 bytes, each a line, up to its trailer: a long line is
// several lines, and a trailer in one of its pieces ends the list there.
// Read again, the lines taken are the same lines. A list that its
// verification would find broken gives nothing.
TEST(ChecksumFileVerifyTest, TheLinesOfANameAreCopiedAsTheVerificationReadsThem)
{
    RunInSandbox([] {
        LayOutPartition();
        const std::string kernel = LineFor("zImage");
        const std::string ramdisk = LineFor("rd.gz");
        // A line, without its newline, run out to 511 characters.
        const auto longLine = [](const std::string &line) {
            std::string text = line.substr(0, line.size() - 1);
            text.resize(511, ' ');
            return text;
        };
        // The output starts with kBefore and is opened for appending, so the check shows a copy
        // only adds after it and a failing copy adds nothing at all.
        constexpr const char kOut[] = "/tmp/copied";
        constexpr const char kBefore[] = "lines before\n";
        // In the first case "zImage.old" is another name and is skipped, leaving the two kernel
        // lines in their order. A long kernel line is copied as its 511-character piece without a
        // newline and counted once. A trailer found in a second piece ends the list before the
        // kernel's line.
        struct {
            const char *szName;
            std::string list;
            int result;
            std::string copied;
            int32_t cLines;
        } const kCases[] = {
            {"its lines only, in their order", ramdisk + kernel + WithField(kernel, 2, "zImage.old") + kernel, 0,
             kernel + kernel, 2},
            {"a line after the trailer is not copied", kernel + TrailerFor({kernel}) + kernel, 0, kernel, 1},
            {"no line of its own", ramdisk, 0, "", 0},
            {"a last line without its newline gets one", ramdisk + kernel.substr(0, kernel.size() - 1), 0, kernel,
             1},
            {"its line in the second piece of a long line", longLine(ramdisk) + kernel, 0, kernel, 1},
            {"the first piece of a long line goes without a newline", longLine(kernel) + ramdisk, 0,
             longLine(kernel), 1},
            {"a trailer in the second piece of a long line ends the list",
             longLine(ramdisk) + TrailerFor({ramdisk}) + kernel, 0, "", 0},
            {"a '#' line that is no trailer", kernel + "#\n", ERR_CHECKSUM_MISMATCH, "", 0},
            {"a trailer whose sums differ", kernel + TrailerFor({ramdisk}), ERR_CHECKSUM_MISMATCH, "", 0},
            {"an empty line", kernel + "\n" + ramdisk, ERR_CHECKSUM_MISMATCH, "", 0},
            {"a line with a field missing", kernel + "1 2 rd.gz 3\n", ERR_CHECKSUM_MISMATCH, "", 0},
            {"a long line whose second piece is only its newline", longLine(kernel) + "\n", ERR_CHECKSUM_MISMATCH,
             "", 0},
            {"an empty list", "", ERR_CHECKSUM_MISMATCH, "", 0},
        };
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.szName);
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), c.list));
            EXPECT_TRUE(WriteFile(kOut, kBefore));
            const int fd = open(kOut, O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // Starts at -1, so a count the call left untouched would show.
            int32_t cLines = -1;
            EXPECT_EQ(VELAChecksumFileLinesCopy(kDir, "zImage", fd, &cLines), c.result);
            close(fd);
            EXPECT_EQ(ReadFile(kOut), kBefore + c.copied);
            if (c.result != 0) {
                continue;
            }
            EXPECT_EQ(cLines, c.cLines);
            int32_t cCounted = -1;
            // Descriptor -1 counts the lines without writing them and must give the same count.
            EXPECT_EQ(VELAChecksumFileLinesCopy(kDir, "zImage", -1, &cCounted), 0);
            EXPECT_EQ(cCounted, c.cLines);
            if (c.cLines == 0) {
                continue;
            }
            // The copy as the list: the same lines, and they verify.
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), c.copied));
            EXPECT_EQ(Verify(0), 0);
            EXPECT_TRUE(WriteFile(kOut, ""));
            const int fdAgain = open(kOut, O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fdAgain, 0);
            // Copying again from the copied list must give the same bytes, here written to an
            // emptied file opened without O_APPEND.
            EXPECT_EQ(VELAChecksumFileLinesCopy(kDir, "zImage", fdAgain, &cLines), 0);
            close(fdAgain);
            EXPECT_EQ(ReadFile(kOut), c.copied);
        }
        EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), kernel));
        int32_t cLines = 0;
        const int fdReadOnly = open(kOut, O_RDONLY | O_CLOEXEC);
        // A descriptor opened only for reading cannot take the lines, so the copy reports a write
        // failure.
        EXPECT_EQ(VELAChecksumFileLinesCopy(kDir, "zImage", fdReadOnly, &cLines), ERR_WRITE_FAILED);
        close(fdReadOnly);
        EXPECT_EQ(VELAChecksumFileLinesCopy(nullptr, "zImage", -1, &cLines), ERR_EMPTY_PATH);
        EXPECT_EQ(VELAChecksumFileLinesCopy(kDir, nullptr, -1, &cLines), ERR_EMPTY_PATH);
        EXPECT_EQ(VELAChecksumFileLinesCopy(kDir, "zImage", -1, nullptr), ERR_EMPTY_PATH);
        ASSERT_EQ(unlink(PathOf(SZ_CHECKSUM_FILE).c_str()), 0);
        ASSERT_EQ(mkfifo(PathOf(SZ_CHECKSUM_FILE).c_str(), 0600), 0);
        // A FIFO at the list's name is refused here as in the verification, without blocking.
        EXPECT_EQ(VELAChecksumFileLinesCopy(kDir, "zImage", -1, &cLines), ERR_OPEN_FAILED);
    }, ApplianceCorner());
}

// /tmp full to its last byte, so that a file can be made there but not
// written.
void FillTmp()
{
    // Remounting /tmp with 1 MiB makes it small enough to fill in a moment; the reason is printed
    // if the remount is refused.
    ASSERT_EQ(mount("tmpfs", "/tmp", nullptr, MS_REMOUNT, "size=1m,mode=1777"), 0) << strerror(errno);
    const int fd = open("/tmp/filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    // The 4096-byte writes stop once less than a chunk is left; the one-byte writes after them
    // take the rest, so not a byte is free.
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // The first loop must have ended because the space ran out, not for any other error.
    EXPECT_EQ(errno, ENOSPC);
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
}

// A copy of the appliance's cksum, so that a script mounted over /usr/bin/cksum can still run the
// real program.
constexpr const char kRealCksum[] = "/tmp/real-cksum";

// "/usr/bin/cksum" replaced by a script, or by a file that cannot be run;
// the appliance's own stays at kRealCksum for the script to call.
void ReplaceCksum(const std::string &script, mode_t mode = 0755)
{
    // The copy is made first and made executable, so the script can exec it.
    ASSERT_TRUE(WriteFile(kRealCksum, ReadFile(SZ_CKSUM_PROGRAM)));
    ASSERT_EQ(chmod(kRealCksum, 0755), 0);
    ASSERT_TRUE(WriteFile("/tmp/cksum-stand-in", script));
    ASSERT_EQ(chmod("/tmp/cksum-stand-in", mode), 0);
    // A bind mount of the script over /usr/bin/cksum changes what runs at that path without
    // touching the file beneath; the reason is printed if the mount fails.
    ASSERT_EQ(mount("/tmp/cksum-stand-in", "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
}

// The verification keeps what it compares to itself: whatever another
// process does in /tmp, at the name the work file once had above all, and
// a /tmp with no room left change nothing of its answer, and nothing there
// is written through or removed.
TEST(ChecksumFileVerifyTest, NothingInTmpChangesTheAnswer)
{
    struct {
        const char *szName;
        std::function<void()> arrange;
    } const kCases[] = {
        {"a link planted at the work file's old name", [] { ASSERT_EQ(symlink("/tmp/victim", SZF_CKSUM_TMP), 0); }},
        {"a directory there", [] { ASSERT_EQ(mkdir(SZF_CKSUM_TMP, 0700), 0); }},
        {"/tmp is full", FillTmp},
        // Another verification that writes its reference line there, and
        // one that removes it, while the checksum program runs.
        {"another verification writes there meanwhile",
         [] {
             // The script writes "1 2" at the work file's name and then runs the real cksum. A
             // verification that read its result back from that name would see those numbers.
             ReplaceCksum(std::string("#!/bin/sh\necho '1 2' > ") + SZF_CKSUM_TMP + "\nexec " + kRealCksum +
                          " \"$@\"\n");
         }},
        {"another verification removes it meanwhile",
         [] {
             // The file is placed first, so the script has something to remove while the
             // verification is running.
             ASSERT_TRUE(WriteFile(SZF_CKSUM_TMP, "1 2\n"));
             ReplaceCksum(std::string("#!/bin/sh\nrm -rf ") + SZF_CKSUM_TMP + "\nexec " + kRealCksum + " \"$@\"\n");
         }},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        RunInSandbox([&c] {
            LayOutPartition();
            // The ramdisk's line fails on its CRC.
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), LineFor("zImage") + WithField(LineFor("rd.gz"), 0, "1")));
            // A file whose contents would change if anything were written through the planted
            // link.
            EXPECT_TRUE(WriteFile("/tmp/victim", "precious"));
            c.arrange();
            struct stat before;
            // Records whether a planted entry is there, and its inode, before the calls run.
            const bool fThere = lstat(SZF_CKSUM_TMP, &before) == 0;
            CHECKSUM_NAME_RESULT result;
            // zImage must still verify and rd.gz still fail on its own file, whatever was planted.
            EXPECT_EQ(VELAChecksumFileVerifyName(kDir, "zImage", &result), 0) << result.szReason;
            EXPECT_EQ(VELAChecksumFileVerifyName(kDir, "rd.gz", &result), ERR_CHECKSUM_MISMATCH);
            EXPECT_EQ(result.fault, CHECKSUM_FAULT_FILE) << result.szReason;
            EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
            // The "meanwhile" cases change that name by design. Only planted entries are checked,
            // and they must keep the same inode, neither removed nor replaced.
            if (fThere && std::string(c.szName).find("meanwhile") == std::string::npos) {
                struct stat after;
                EXPECT_EQ(lstat(SZF_CKSUM_TMP, &after), 0) << "removed";
                EXPECT_EQ(after.st_ino, before.st_ino);
            }
        }, ApplianceCorner());
    }
}

// A check that this system cannot do is no fault of the file or its list:
// the codes stay those of the whole list's verification, the fault and the
// reason tell what failed. What the checksum program prints must be a
// checksum line of the file: its first line, two numbers as the program
// writes them, the second the file's size.
TEST(ChecksumFileVerifyTest, ChecksThatCannotBeDoneAreNoFaultOfTheFile)
{
    // exec replaces the shell with the real program, so its output and exit status become the
    // script's.
    const std::string kCallReal = std::string("exec ") + kRealCksum + " \"$@\"\n";
    // The real output goes through sed. A pipeline's status is its last command's, here sed's.
    const std::string kCallRealThrough = std::string(kRealCksum) + " \"$@\" | ";
    // Failures to run cksum give ERR_GENERIC_FAILURE, with the status, the signal or the errno
    // text in the reason. Output that is not a checksum line of the file gives
    // ERR_CHECKSUM_MISMATCH, and a wrong size is reported with both numbers.
    struct {
        const char *szName;
        std::string script;  // of "/usr/bin/cksum"
        mode_t mode;
        int result;
        const char *szReason;
    } const kCases[] = {
        {"cksum ends with status 1", "#!/bin/sh\nexit 1\n", 0755, ERR_GENERIC_FAILURE,
         "/usr/bin/cksum ended with status 1"},
        {"cksum is killed", "#!/bin/sh\nkill -9 $$\n", 0755, ERR_GENERIC_FAILURE,
         "/usr/bin/cksum was ended by signal 9"},
        {"cksum cannot be run", "not a program\n", 0644, ERR_GENERIC_FAILURE,
         "cannot start /usr/bin/cksum: Permission denied"},
        {"cksum prints nothing", "#!/bin/sh\nexit 0\n", 0755, ERR_CHECKSUM_MISMATCH, "/usr/bin/cksum printed nothing"},
        {"cksum prints a warning and ends with 0", "#!/bin/sh\necho 'cksum: warning: clock skew'\nexit 0\n", 0755,
         ERR_CHECKSUM_MISMATCH, "/usr/bin/cksum printed no checksum line of it"},
        {"a warning before the checksum line", "#!/bin/sh\necho 'cksum: warning'\n" + kCallReal, 0755,
         ERR_CHECKSUM_MISMATCH, "/usr/bin/cksum printed no checksum line of it"},
        {"an empty line before the checksum line", "#!/bin/sh\necho\n" + kCallReal, 0755, ERR_CHECKSUM_MISMATCH,
         "/usr/bin/cksum printed no checksum line of it"},
        {"a CRC that is no number", "#!/bin/sh\necho 'x3421780262 5000 zImage'\n", 0755, ERR_CHECKSUM_MISMATCH,
         "/usr/bin/cksum printed no checksum line of it"},
        {"the size of another file", "#!/bin/sh\necho '3421780262 4999 zImage'\n", 0755, ERR_CHECKSUM_MISMATCH,
         "/usr/bin/cksum printed the size 4999, not its size 5000"},
        // The same numbers, but not as the program writes them: as text they
        // would not match the line, and the file would look damaged.
        {"its size with a leading zero", "#!/bin/sh\n" + kCallRealThrough + "sed 's/ / 0/'\n", 0755,
         ERR_CHECKSUM_MISMATCH, "/usr/bin/cksum printed no checksum line of it"},
        {"its CRC with a leading zero", "#!/bin/sh\n" + kCallRealThrough + "sed 's/^/0/'\n", 0755,
         ERR_CHECKSUM_MISMATCH, "/usr/bin/cksum printed no checksum line of it"},
        {"its size with a sign", "#!/bin/sh\n" + kCallRealThrough + "sed 's/ / +/'\n", 0755, ERR_CHECKSUM_MISMATCH,
         "/usr/bin/cksum printed no checksum line of it"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        RunInSandbox([&c] {
            LayOutPartition();
            EXPECT_TRUE(WriteFile(PathOf(SZ_CHECKSUM_FILE), LineFor("zImage")));
            ReplaceCksum(c.script, c.mode);
            CHECKSUM_NAME_RESULT result;
            EXPECT_EQ(VELAChecksumFileVerifyName(kDir, "zImage", &result), c.result);
            // The file's line is found before the check fails, so the name counts as listed even
            // though nothing could be compared.
            EXPECT_EQ(result.fListed, 1);
            EXPECT_EQ(result.fault, CHECKSUM_FAULT_CHECK);
            EXPECT_STREQ(result.szReason, c.szReason);
            EXPECT_EQ(Verify(0), c.result);
        }, ApplianceCorner());
    }
}

TEST(ChecksumFileVerifyTest, TmpMatchComparesTheFirstTwoWordsAsText)
{
    RunInSandbox([] {
        // The sandbox starts with no work file, so there is nothing to open.
        EXPECT_EQ(VELAChecksumTmpMatch("1", "2"), ERR_OPEN_FAILED);
        // Leading blanks and tabs are skipped and words after the second are ignored. A leading
        // zero, a shorter CRC, a missing size, an empty first line or an empty file all fail,
        // because the first line's two words must equal the given text exactly.
        struct {
            const char *szWork;
            const char *szCrc;
            const char *szSize;
            int result;
        } const kCases[] = {
            {"3421780262 9 /tmp/part/x\n", "3421780262", "9", 0},
            {"  3421780262\t9\n", "3421780262", "9", 0},
            {"3421780262 9\n", "03421780262", "9", ERR_CHECKSUM_MISMATCH},
            {"3421780262 9\n", "3421780262", "09", ERR_CHECKSUM_MISMATCH},
            {"3421780262 9\n", "342178026", "9", ERR_CHECKSUM_MISMATCH},
            {"3421780262\n", "3421780262", "9", ERR_CHECKSUM_MISMATCH},
            {"\n3421780262 9\n", "3421780262", "9", ERR_CHECKSUM_MISMATCH},
            {"", "3421780262", "9", ERR_CHECKSUM_MISMATCH},
        };
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.szWork);
            EXPECT_TRUE(WriteFile(SZF_CKSUM_TMP, c.szWork));
            EXPECT_EQ(VELAChecksumTmpMatch(c.szCrc, c.szSize), c.result);
        }
        // A null CRC is a parameter error, kept apart from a mismatch.
        EXPECT_EQ(VELAChecksumTmpMatch(nullptr, "9"), ERR_BAD_PARAMETERS);
    }, ApplianceCorner());
}

// Anyone may put a name at the work file's in "/tmp": a FIFO or a device
// answers at once, and only a reference line of this user's own, in a file
// with no other name, can make a match.
TEST(ChecksumFileVerifyTest, TmpMatchTrustsOnlyAWorkFileOfItsOwn)
{
    // An owner other than the sandbox's user, given to a planted file with chown.
    constexpr uid_t kOtherUser = 1000;
    static constexpr const char kReference[] = "123 456 x\n";
    struct {
        const char *szName;
        std::function<void()> plant;
        int result;
    } const kCases[] = {
        {"own file", [] { ASSERT_TRUE(WriteFile(SZF_CKSUM_TMP, kReference)); }, 0},
        {"FIFO", [] { ASSERT_EQ(mkfifo(SZF_CKSUM_TMP, 0666), 0); }, ERR_OPEN_FAILED},
        {"device", [] { ASSERT_EQ(mknod(SZF_CKSUM_TMP, S_IFCHR | 0666, makedev(1, 5)), 0); }, ERR_OPEN_FAILED},
        {"dangling link", [] { ASSERT_EQ(symlink("/tmp/none", SZF_CKSUM_TMP), 0); }, ERR_OPEN_FAILED},
        {"link to an own file",
         [] {
             ASSERT_TRUE(WriteFile("/tmp/reference", kReference));
             // Following the link would find a valid reference, so the expected ERR_OPEN_FAILED
             // shows links at the work file's name are not followed.
             ASSERT_EQ(symlink("/tmp/reference", SZF_CKSUM_TMP), 0);
         },
         ERR_OPEN_FAILED},
        {"another user's file",
         [] {
             ASSERT_TRUE(WriteFile(SZF_CKSUM_TMP, kReference));
             // The name and the contents are right and only the owner differs, which alone is
             // expected to give a mismatch.
             ASSERT_EQ(chown(SZF_CKSUM_TMP, kOtherUser, kOtherUser), 0);
         },
         ERR_CHECKSUM_MISMATCH},
        {"second name of a file",
         [] {
             ASSERT_TRUE(WriteFile("/tmp/reference", kReference));
             // link gives one file a second name, raising its link count to 2, and such a file is
             // expected to be refused.
             ASSERT_EQ(link("/tmp/reference", SZF_CKSUM_TMP), 0);
         },
         ERR_CHECKSUM_MISMATCH},
    };
    // The options are copied so that the shorter timeout holds for this test only.
    vela::test::SandboxOptions options = ApplianceCorner();
    options.timeoutSeconds = 10;  // a FIFO must not hold the comparison
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        RunInSandbox([&c] {
            // Each case plants in a fresh sandbox, so a FIFO, device or link from one case is
            // never left for the next.
            c.plant();
            EXPECT_EQ(VELAChecksumTmpMatch("123", "456"), c.result);
        }, options);
    }
}

}  // namespace
