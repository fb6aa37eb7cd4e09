/*
 * Checks VLIBCFileEnumDir, which adds the names in a directory to a string list, chosen by kind
 * flags and an optional pattern, and returns the list's item count. The fixture builds a directory
 * holding regular files, subdirectories, links to each kind, a dangling link and names starting
 * with '#' or ';'. Enum resets the shared list before each call and sorts what it holds, as
 * directory order is not fixed. Failure cases expect -1 with the error record naming
 * file_enum_dir.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/list_support.h"
#include "core/vlibc.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using vela::UniqueList;
using Strings = std::vector<std::string>;

// A directory with regular files, subdirectories, links of each kind, a
// dangling link and names that look like comments.
class EnumDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *szFile : {"a.conf", "B.CONF", "#hash.conf", "plain"}) {
            ASSERT_TRUE(vela::test::WriteFile(Path(szFile), "x"));
        }
        for (const char *szDir : {"sub", ";semi"}) {
            ASSERT_EQ(0, mkdir(Path(szDir).c_str(), 0755));
        }
        ASSERT_EQ(0, symlink("a.conf", Path("link.conf").c_str()));
        ASSERT_EQ(0, symlink("sub", Path("linkdir").c_str()));
        // The dangling link has no target kind and so appears in none of the listings below.
        ASSERT_EQ(0, symlink("nowhere", Path("dangling.conf").c_str()));
    }

    std::string Path(const char *szName) const { return dir_.path() + "/" + szName; }

    Strings Enum(const char *szPattern, int flags)
    {
        VLIBCListReset(list_.get());
        // address() lets the call replace the list if it has to grow it.
        int count = VLIBCFileEnumDir(dir_.path().c_str(), szPattern, list_.address(), flags);
        Strings names = vela::test::Items(list_.get());
        // After the reset, the returned count must equal the number of names in the list.
        EXPECT_EQ(static_cast<int>(names.size()), count);
        std::sort(names.begin(), names.end());
        return names;
    }

    vela::test::TempDir dir_;
    UniqueList list_;
};

TEST_F(EnumDir, KindsAndPatterns)
{
    struct Case {
        const char *name;
        const char *pattern;
        int flags;
        Strings names;
    } cases[] = {
        {"flags 0 lists both kinds", nullptr, 0,
         {"#hash.conf", ";semi", "B.CONF", "a.conf", "link.conf", "linkdir", "plain", "sub"}},
        {"directories", nullptr, FILE_ENUM_DIR, {";semi", "linkdir", "sub"}},
        {"regular files", nullptr, FILE_ENUM_REG, {"#hash.conf", "B.CONF", "a.conf", "link.conf", "plain"}},
        {"suffix pattern, comment-like name left out", ".conf", FILE_ENUM_REG | LINE_MATCH_SUFFIX,
         {"a.conf", "link.conf"}},
        {"suffix ignoring case", ".conf", FILE_ENUM_REG | LINE_MATCH_SUFFIX | LINE_MATCH_NOCASE,
         {"B.CONF", "a.conf", "link.conf"}},
        {"prefix", "li", LINE_MATCH_PREFIX, {"link.conf", "linkdir"}},
        {"empty pattern skips only comment-like names", "", 0,
         {"B.CONF", "a.conf", "link.conf", "linkdir", "plain", "sub"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Links are classed by what they point to, link.conf with regular files and linkdir with
        // directories; names starting with '#' or ';' appear with a null pattern but are dropped
        // by an empty or suffix pattern.
        EXPECT_EQ(c.names, Enum(c.pattern, c.flags));
    }
}

TEST_F(EnumDir, AppendsToWhatTheListHeld)
{
    ASSERT_EQ(0, VLIBCListAppend(list_.address(), "earlier"));
    // Three directories are added after "earlier" and the result is 4, so the count covers the
    // whole list, not only the names added.
    EXPECT_EQ(4, VLIBCFileEnumDir(dir_.path().c_str(), nullptr, list_.address(), FILE_ENUM_DIR));
    EXPECT_STREQ("earlier", VLIBCListGet(list_.get(), 0));
}

TEST_F(EnumDir, GrowsTheListAndUpdatesTheCallersPointer)
{
    vela::test::TempDir many;
    Strings expected;
    for (int i = 0; i < 100; ++i) {
        std::string name = "file-with-a-long-name-" + std::to_string(i);
        ASSERT_TRUE(vela::test::WriteFile(many.path() + "/" + name, ""));
        expected.push_back(name);
    }
    // A hundred names of about 25 bytes each cannot fit in 512 bytes, so the list must be
    // reallocated and the new pointer written back through address().
    EXPECT_EQ(100, VLIBCFileEnumDir(many.path().c_str(), nullptr, list_.address(), 0));
    EXPECT_GT(list_->cbTotal, 512);
    Strings names = vela::test::Items(list_.get());
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names);
}

TEST_F(EnumDir, Failures)
{
    STR_LIST *pNull = nullptr;
    std::string missing = Path("missing");
    std::string plain = Path("plain");
    struct Case {
        const char *name;
        const char *dir;
        STR_LIST **ppList;
        int flags;
        int code;
    } cases[] = {
        {"null directory", nullptr, list_.address(), 0, ERR_BAD_PARAMETERS},
        {"null list address", dir_.path().c_str(), nullptr, 0, ERR_BAD_PARAMETERS},
        {"null list", dir_.path().c_str(), &pNull, 0, ERR_BAD_PARAMETERS},
        {"negative flags", dir_.path().c_str(), list_.address(), -1, ERR_BAD_PARAMETERS},
        {"missing directory", missing.c_str(), list_.address(), 0, ERR_OPEN_FAILED},
        {"regular file", plain.c_str(), list_.address(), 0, ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, VLIBCFileEnumDir(c.dir, nullptr, c.ppList, c.flags));
        EXPECT_EQ(c.code, VLIBCErrorGetCode());
        EXPECT_STREQ("file_enum_dir", VLIBCErrorGetFile());
    }
    // The null list must not be replaced by a new one.
    EXPECT_EQ(nullptr, pNull);
}

// A name that cannot be added must fail the listing: a short list would
// pass for the whole directory.
TEST_F(EnumDir, FailedAppendFailsTheCall)
{
    // A list that cannot grow any further: full, at the largest size its
    // size word can double from.
    STR_LIST saved = *list_.get();
    // Doubling this size would pass INT_MAX, so the first name cannot be appended.
    list_->cbTotal = INT_MAX / 2 + 1;
    list_->cbFree = 0;
    EXPECT_EQ(-1, VLIBCFileEnumDir(dir_.path().c_str(), nullptr, list_.address(), 0));
    EXPECT_EQ(ERR_OUT_OF_MEMORY, VLIBCErrorGetCode());
    // No name was counted, so the failed append left the list empty.
    EXPECT_EQ(0, list_->count);
    *list_.get() = saved;
}

}  // namespace
