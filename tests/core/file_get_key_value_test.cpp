/*
 * Tests of VLIBCFileGetKeyValue, which reads a key=value file and copies the value of a named key
 * into a caller's buffer. The fixture writes each case's text to one file in a fresh temporary
 * directory and reads it back through Read, so table-driven cases can cover the line grammar,
 * duplicate keys, buffer sizing, bad arguments and the kinds of object that may stand at the path.
 * As the cases show, a found value returns its length plus the terminating NUL, an absent key or
 * one with nothing after "=" returns 0, and a failure returns -1 with an error code and the name
 * "file_get_key_value" recorded.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using vela::test::WriteFile;

// Each test gets its own TempDir, so path_ never carries a file over from another test; within one
// test, Read overwrites the same path case after case.
class GetKeyValue : public ::testing::Test {
protected:
    // Writes text as the file and reads key from it into a 64-byte buffer
    // that starts out as "untouched".
    int Read(const std::string &text, const char *szKey = "key", int flags = 0)
    {
        EXPECT_TRUE(WriteFile(path_, text));
        // The marker tells "buffer left alone" from "empty value written": the not-found cases
        // expect "untouched", the trimmed-to-nothing cases expect "".
        snprintf(buf_, sizeof(buf_), "untouched");
        // sizeof(buf_) is 64, so every value in the tables must fit in 63 bytes plus its NUL.
        return VLIBCFileGetKeyValue(path_.c_str(), szKey, buf_, sizeof(buf_), flags);
    }

    vela::test::TempDir dir_;
    // Initialised after dir_ because members are built in declaration order; with the two swapped,
    // dir_.path() would be called on an unbuilt object.
    std::string path_ = dir_.path() + "/conf";
    char buf_[64];
};

TEST_F(GetKeyValue, Grammar)
{
    // result is the expected return: the value's length plus one for the NUL, so "value" gives 6
    // and "a b" gives 4.
    struct Case {
        const char *name;
        const char *text;
        int result;
        const char *value;  // buffer afterwards
    } cases[] = {
        {"plain", "key=value\n", 6, "value"},
        {"blanks around", "key  =  value\n", 6, "value"},
        {"tabs and no line end", "\tkey\t=\tvalue", 6, "value"},
        {"quotes removed", "key=\"a b\"\n", 4, "a b"},
        {"blanks inside quotes stay", "key=\" a \"\n", 4, " a "},
        {"later = belong to the value", "key=a=b\n", 4, "a=b"},
        {"empty as written is absent", "key=\n", 0, "untouched"},
        {"empty at end of file", "key=", 0, "untouched"},
        {"blank trims to empty", "key= \n", 1, ""},
        {"two quotes trim to empty", "key=\"\"\n", 1, ""},
        {"CR LF trims to empty", "key=\r\n", 1, ""},
        {"lone quote stays", "key=\"abc\n", 5, "\"abc"},
        {"inner quotes stay", "key=a\"b\"c\n", 6, "a\"b\"c"},
        {"no = at all", "key\n", 0, "untouched"},
        {"leading = skipped", "=key=v\n", 2, "v"},
        {"quoted key", "\"key\"=v\n", 2, "v"},
        {"hash comment", "#key=v\n", 0, "untouched"},
        {"semicolon comment", ";key=v\n", 0, "untouched"},
        {"blank before # is no comment", " #key=v\n#x\n", 0, "untouched"},
        {"CR LF line end", "key=v\r\n", 2, "v"},
        {"case matters", "Key=v\n", 0, "untouched"},
        {"longer key is another key", "key2=v\nkeys=w\n", 0, "untouched"},
        {"among other lines", "# settings\n\na=1\nkey=v\nb=2\n", 2, "v"},
        {"vertical tab is no blank", "key=\vv\n", 3, "\vv"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the error state so that the not-found checks below see the code set by this call,
        // not one left over from an earlier case.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(c.result, Read(c.text));
        EXPECT_STREQ(c.value, buf_);
        // Only the 0 results record ERR_KEY_NOT_FOUND; the 1 results, such as "key= \n", show that
        // a value trimmed down to nothing still counts as found and writes an empty string.
        if (c.result == 0) {
            EXPECT_EQ(ERR_KEY_NOT_FOUND, VLIBCErrorGetCode());
            EXPECT_STREQ("file_get_key_value", VLIBCErrorGetFile());
        }
    }
}

// By default the first line naming the key decides, even when that line has no value;
// KEY_VALUE_LAST_MATCH lets the last such line decide instead.
TEST_F(GetKeyValue, DuplicateKeys)
{
    struct Case {
        const char *name;
        const char *text;
        int flags;
        int result;
        const char *value;
    } cases[] = {
        {"first match", "key=a\nkey=bb\n", 0, 2, "a"},
        {"last match", "key=a\nkey=bb\n", KEY_VALUE_LAST_MATCH, 3, "bb"},
        {"first without value hides a later one", "key=\nkey=b\n", 0, 0, "untouched"},
        {"last match skips an earlier empty one", "key=\nkey=b\n", KEY_VALUE_LAST_MATCH, 2, "b"},
        // The last matching line decides, so its absence is the answer.
        {"last match ending without value", "key=a\nkey=\n", KEY_VALUE_LAST_MATCH, 0, "a"},
        {"comment between", "key=a\n#key=c\nkey=b\n", KEY_VALUE_LAST_MATCH, 2, "b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // In "key=a\nkey=\n" under last match, the buffer keeps the "a" of the earlier line,
        // though the result, decided by the last line, is 0.
        EXPECT_EQ(c.result, Read(c.text, "key", c.flags));
        EXPECT_STREQ(c.value, buf_);
    }
}

TEST_F(GetKeyValue, BufferSize)
{
    ASSERT_TRUE(WriteFile(path_, "key=abcde\n"));
    char buf[6] = "xxxxx";
    // A size of 5 cannot hold "abcde" plus its NUL (6 bytes), so the call fails and the buffer
    // still reads "xxxxx".
    EXPECT_EQ(-1, VLIBCFileGetKeyValue(path_.c_str(), "key", buf, 5, 0));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, VLIBCErrorGetCode());
    EXPECT_STREQ("xxxxx", buf);
    EXPECT_EQ(6, VLIBCFileGetKeyValue(path_.c_str(), "key", buf, 6, 0));
    EXPECT_STREQ("abcde", buf);
    // A null buffer of size 0 is a size query that returns the 6 bytes needed; a null buffer with
    // a nonzero size is refused instead (see Failures).
    EXPECT_EQ(6, VLIBCFileGetKeyValue(path_.c_str(), "key", nullptr, 0, 0));
}

// With the last match, a value that no longer fits after an earlier one
// that did must not be reported as that earlier value.
TEST_F(GetKeyValue, LastMatchTooLongAfterFittingOne)
{
    ASSERT_TRUE(WriteFile(path_, "key=ab\nkey=abcdefgh\n"));
    char buf[4] = "";
    // Size 4 holds "ab" plus its NUL from the first line, but not the 9 bytes that "abcdefgh"
    // needs, so the call must return -1 and not 3.
    EXPECT_EQ(-1, VLIBCFileGetKeyValue(path_.c_str(), "key", buf, 4, KEY_VALUE_LAST_MATCH));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, VLIBCErrorGetCode());
}

// A 50000-byte comment line and a 100000-byte value show that lines are read whole, however long;
// the buffer is exactly the value's length plus one.
TEST_F(GetKeyValue, LinesHaveNoLengthLimit)
{
    std::string value(100000, 'v');
    std::string text = "# " + std::string(50000, 'c') + "\nkey=" + value + "\n";
    ASSERT_TRUE(WriteFile(path_, text));
    std::string buf(value.size() + 1, '\0');
    EXPECT_EQ(static_cast<int>(value.size()) + 1,
              VLIBCFileGetKeyValue(path_.c_str(), "key", buf.data(), static_cast<int>(buf.size()), 0));
    // c_str stops at the first NUL, so this also checks that the terminator comes right after the
    // value.
    EXPECT_EQ(value, buf.c_str());
}

TEST_F(GetKeyValue, Failures)
{
    // The file exists, so in each case only the named condition can make the call fail.
    ASSERT_TRUE(WriteFile(path_, "key=v\n"));
    std::string missing = dir_.path() + "/missing";
    struct Case {
        const char *name;
        const char *path;
        const char *key;
        char *buf;
        int size;
        int flags;
        int code;
    } cases[] = {
        {"null path", nullptr, "key", buf_, 64, 0, ERR_BAD_PARAMETERS},
        {"null key", path_.c_str(), nullptr, buf_, 64, 0, ERR_BAD_PARAMETERS},
        {"negative flags", path_.c_str(), "key", buf_, 64, -1, ERR_BAD_PARAMETERS},
        {"null buffer with size", path_.c_str(), "key", nullptr, 10, 0, ERR_BAD_PARAMETERS},
        {"missing file", missing.c_str(), "key", buf_, 64, 0, ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, VLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags));
        EXPECT_EQ(c.code, VLIBCErrorGetCode());
        EXPECT_STREQ("file_get_key_value", VLIBCErrorGetFile());
    }
}

// Whatever stands at the name is read only as a regular file (links
// followed): a FIFO or a device answers at once instead of holding the
// reader for ever, and nothing is created where a dangling link points.
TEST_F(GetKeyValue, OnlyARegularFileIsRead)
{
    constexpr uid_t kOtherUser = 1000;
    const std::string target = dir_.path() + "/target";
    struct Case {
        const char *name;
        std::function<void()> plant;
        int result;
    } const cases[] = {
        {"FIFO", [&] { ASSERT_EQ(0, mkfifo(path_.c_str(), 0644)); }, -1},
        {"device", [&] { ASSERT_EQ(0, symlink("/dev/zero", path_.c_str())); }, -1},
        {"dangling link", [&] { ASSERT_EQ(0, symlink(target.c_str(), path_.c_str())); }, -1},
        {"link to a file", [&] {
             ASSERT_TRUE(WriteFile(target, "key=v\n"));
             ASSERT_EQ(0, symlink(target.c_str(), path_.c_str()));
         }, 2},
        {"second name of a file", [&] {
             ASSERT_TRUE(WriteFile(target, "key=v\n"));
             ASSERT_EQ(0, link(target.c_str(), path_.c_str()));
         }, 2},
        {"another user's file", [&] {
             ASSERT_TRUE(WriteFile(path_, "key=v\n"));
             ASSERT_EQ(0, chown(path_.c_str(), kOtherUser, kOtherUser));
         }, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case planted; an unlink of an absent name just fails, and
        // that is ignored.
        unlink(path_.c_str());
        unlink(target.c_str());
        c.plant();
        // Each read runs inside VELA_EXPECT_CHILD_OK, which keeps a call that a FIFO could block
        // out of the test process itself.
        VELA_EXPECT_CHILD_OK(
            [&]() -> std::string {
                char buf[8] = "";
                EXPECT_EQ(c.result, VLIBCFileGetKeyValue(path_.c_str(), "key", buf, sizeof(buf), 0));
                if (c.result < 0) {
                    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrorGetCode());
                    EXPECT_STREQ("file_get_key_value", VLIBCErrorGetFile());
                } else {
                    EXPECT_STREQ("v", buf);
                }
                return "";
            },
            10);
        // An open that followed the dangling link and created a file would leave target in place,
        // so its absence shows that nothing was created.
        if (std::string(c.name) == "dangling link") {
            EXPECT_NE(0, access(target.c_str(), F_OK)) << "nothing is created where the link points";
        }
    }
}

}  // namespace
