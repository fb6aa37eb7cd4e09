/*
 * Checks VLIBCFileCheckKeyValue, which reads a key from a file and returns 1 when its value
 * matches the wanted one, 0 when it differs, and the caller's default when the key is absent or
 * its value empty. Values are compared ignoring ASCII case and surrounding quotes, up to 511
 * bytes; errors give 0 and fill the error record.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vlibc.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

TEST(CheckKeyValue, ComparesIgnoringAsciiCase)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/conf";
    struct Case {
        const char *name;
        std::string text;
        int result;
    } cases[] = {
        {"upper case yes", "k=YES\n", 1},
        {"quoted yes", "k=\"yes\"\n", 1},
        {"no", "k=no\n", 0},
        {"prefix only", "k=yess\n", 0},
        {"without value gives the default", "k=\n", 7},
        {"missing key gives the default", "other=yes\n", 7},
        {"blank value is present and not yes", "k= \n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vela::test::WriteFile(path, c.text));
        // The default 7 differs from both 0 and 1, so a case that falls back to it cannot pass by
        // accident.
        EXPECT_EQ(c.result, VLIBCFileCheckKeyValue(path.c_str(), "k", "yes", 7));
    }
}

TEST(CheckKeyValue, ValuesUpTo511Bytes)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/conf";
    std::string value511(511, 'y');
    ASSERT_TRUE(vela::test::WriteFile(path, "k=" + value511 + "\n"));
    EXPECT_EQ(1, VLIBCFileCheckKeyValue(path.c_str(), "k", value511.c_str(), 7));
    std::string value512(512, 'y');
    ASSERT_TRUE(vela::test::WriteFile(path, "k=" + value512 + "\n"));
    // A 512-byte value does not fit and gives 0, not the default, with the record set to a
    // too-small buffer.
    EXPECT_EQ(0, VLIBCFileCheckKeyValue(path.c_str(), "k", value512.c_str(), 7));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, VLIBCErrorGetCode());
}

TEST(CheckKeyValue, FailuresGiveZero)
{
    vela::test::TempDir dir;
    std::string missing = dir.path() + "/missing";
    EXPECT_EQ(0, VLIBCFileCheckKeyValue(missing.c_str(), "k", "yes", 7));
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrorGetCode());
    EXPECT_EQ(0, VLIBCFileCheckKeyValue(nullptr, "k", "yes", 7));
    EXPECT_EQ(0, VLIBCFileCheckKeyValue(missing.c_str(), nullptr, "yes", 7));
    EXPECT_EQ(0, VLIBCFileCheckKeyValue(missing.c_str(), "k", nullptr, 7));
    // The code checked is the one left by the last null-parameter call.
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("file_check_key_value", VLIBCErrorGetFile());
}

}  // namespace
