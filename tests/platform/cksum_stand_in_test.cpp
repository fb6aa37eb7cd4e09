// The cksum stand-in of the emulated appliance, checked against published
// check values of both CRCs.
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "core/vlibc_proc.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Runs the checksum program with up to three arguments, ending the list with nullptr, and collects
// all of its standard output. When the exit status is not 0, it appends "exit" and the code with
// no newline. So a failure that prints nothing returns exactly "exit 1".
std::string RunCksum(const char *szArg1, const char *szArg2 = nullptr, const char *szArg3 = nullptr)
{
    FILE *pOutput = VLIBCProcPopen(VELA_TEST_CKSUM, "r", szArg1, szArg2, szArg3, nullptr);
    EXPECT_NE(pOutput, nullptr);
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pOutput) != nullptr) {
        text += buffer;
    }
    int status = VLIBCProcPclose(pOutput);
    if (status != 0) {
        text += "exit " + std::to_string(WEXITSTATUS(status));
    }
    return text;
}

TEST(CksumStandInTest, PrintsCrcSizeAndNameForBothAlgorithms)
{
    vela::test::TempDir dir;
    struct {
        const char *szContents;
        const char *szZipCrc;
        const char *szPosixCrc;
    } const kCases[] = {
        {"123456789", "3421780262", "930766865"},
        {"The quick brown fox jumps over the lazy dog", "1095738169", nullptr},
        {"", "0", "4294967295"},
    };
    // Each row gives an expected CRC for "-o 3" and another for no option. The fox row has no
    // no-option value, so that call is skipped. The expected output is the CRC, the byte count and
    // the path as passed, then a newline.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szContents);
        const std::string path = dir.path() + "/file";
        EXPECT_TRUE(vela::test::WriteFile(path, c.szContents));
        const std::string size = std::to_string(strlen(c.szContents));
        EXPECT_EQ(RunCksum("-o", "3", path.c_str()), std::string(c.szZipCrc) + " " + size + " " + path + "\n");
        if (c.szPosixCrc != nullptr) {
            EXPECT_EQ(RunCksum(path.c_str()), std::string(c.szPosixCrc) + " " + size + " " + path + "\n");
        }
    }
}

TEST(CksumStandInTest, LongInputTakesTheSlicedPathToTheSameCrc)
{
    vela::test::TempDir dir;
    // Several read chunks and an odd tail, against the CRC computed bit by
    // bit from its definition.
    const std::string path = dir.path() + "/file";
    std::string data;
    for (int i = 0; i < 70001; ++i) {
        data.push_back(static_cast<char>((i * 131) ^ (i >> 3)));
    }
    EXPECT_TRUE(vela::test::WriteFile(path, data));
    // The reference CRC starts at all ones and shifts each byte in bit by bit with the reflected
    // polynomial 0xEDB88320. The program's output must equal the complement of the result.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    EXPECT_EQ(RunCksum("-o", "3", path.c_str()), std::to_string(~crc) + " 70001 " + path + "\n");
}

TEST(CksumStandInTest, FailsOnMissingFilesAndOtherAlgorithms)
{
    vela::test::TempDir dir;
    const std::string missing = dir.path() + "/missing";
    // A missing file under "-o 3" or "-o 1", and a directory, each exit with code 1 and print
    // nothing to standard output.
    EXPECT_EQ(RunCksum("-o", "3", missing.c_str()), "exit 1");
    EXPECT_EQ(RunCksum("-o", "1", missing.c_str()), "exit 1");
    EXPECT_EQ(RunCksum("-o", "3", dir.path().c_str()), "exit 1");
}

}  // namespace
