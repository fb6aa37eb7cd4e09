/*
 * Checks that VLIBCProcPidFileRead returns the decimal number at the start of a file, 0 when the
 * file is empty or starts with a non-digit, and -1 for a missing file or a null path. Each case
 * writes its file in a temporary directory under the case's name.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/temp_dir.h"

namespace {

TEST(ProcPidFileRead, ReadsTheLeadingNumber)
{
    vela::test::TempDir dir;
    const struct {
        const char *szName;
        const char *szText;  // NULL: no such file
        int result;
    } cases[] = {
        {"number and newline", "1234\n", 1234},
        {"number without newline", "42", 42},
        {"number then more", "77\nrest", 77},
        {"empty file", "", 0},
        {"letter first", "x12\n", 0},
        {"missing file", nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        std::string path = dir.path() + "/" + c.szName;
        if (c.szText != nullptr) {
            ASSERT_EQ("", vela::test::WriteText(path, c.szText));
        }
        EXPECT_EQ(c.result, VLIBCProcPidFileRead(path.c_str()));
    }
    EXPECT_EQ(-1, VLIBCProcPidFileRead(nullptr));
}

}  // namespace
