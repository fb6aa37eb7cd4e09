/*
 * Checks the error record, its code, file and line read back through the VLIBCErrorGet calls, and
 * VLIBCErrorLogSet, which appends a line of text to a file and fills the record when it fails. The
 * first test runs in a separate process through ASSERT_EXIT so the record starts untouched there,
 * and it shows that a later success leaves an earlier failure in place.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Kept first in the file: the record starts out empty in a fresh process.
TEST(ErrorRecord, EmptyBeforeFirstFailureThenKeptAcrossSuccess)
{
    // The checks run inside the child and are reported only through its exit code, 0 when all
    // three hold.
    ASSERT_EXIT(
        {
            bool fresh = VLIBCErrorGetCode() == 0 && VLIBCErrorGetFile() == nullptr &&
                         VLIBCErrorGetLine() == 0;
            VLIBCErrorSet(ERR_OPEN_FAILED, "somewhere", 12);
            vela::test::TempDir dir;
            bool ok = VLIBCErrorLogSet((dir.path() + "/log").c_str(), "x") == 0;
            bool kept = VLIBCErrorGetCode() == ERR_OPEN_FAILED &&
                        std::string(VLIBCErrorGetFile()) == "somewhere" && VLIBCErrorGetLine() == 12;
            _exit(fresh && ok && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ErrorLogSet, AppendsLinesAndCreatesFile)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/log";
    ASSERT_EQ(0, VLIBCErrorLogSet(path.c_str(), "first"));
    ASSERT_EQ(0, VLIBCErrorLogSet(path.c_str(), ""));
    ASSERT_EQ(0, VLIBCErrorLogSet(path.c_str(), "with\nbreak"));
    // Each call adds the text plus a newline: the empty text gives a blank line and an embedded
    // break is written as is.
    EXPECT_EQ("first\n\nwith\nbreak\n", vela::test::ReadFile(path));
}

TEST(ErrorLogSet, FailuresSetTheRecord)
{
    vela::test::TempDir dir;
    struct Case {
        const char *name;
        std::string path;
        const char *text;
        int code;
    } cases[] = {
        {"null path", "", "t", ERR_BAD_PARAMETERS},
        {"null text", dir.path() + "/log", nullptr, ERR_BAD_PARAMETERS},
        {"directory", dir.path(), "t", ERR_OPEN_FAILED},
        {"missing directory", dir.path() + "/no/log", "t", ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path in the table is passed as a null pointer.
        const char *szPath = c.path.empty() ? nullptr : c.path.c_str();
        EXPECT_EQ(-1, VLIBCErrorLogSet(szPath, c.text));
        EXPECT_EQ(c.code, VLIBCErrorGetCode());
        // Every failure names error_log_set as the file in the record.
        EXPECT_STREQ("error_log_set", VLIBCErrorGetFile());
    }
}

TEST(ErrorLogSet, FullDeviceReportsWriteFailure)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    // The bytes are refused only when the buffered stream is flushed.
    EXPECT_EQ(-1, VLIBCErrorLogSet("/dev/full", "x"));
    EXPECT_EQ(ERR_WRITE_FAILED, VLIBCErrorGetCode());
}

}  // namespace
