/*
 * Tests of VLIBCFileSetKeyValue, which sets a key's value in a key=value file by writing a new
 * copy beside the path and renaming it onto the path. The cases check that the first line of the
 * key is rewritten and later ones dropped, and what is kept of other lines, owner, group and mode.
 * They also cover how a missing file is created and how links, FIFOs, devices, second names and
 * other users' files at the path are handled. Further tests check that line breaks in the key or
 * the value are refused and that a full file system leaves the original whole. Names lists a
 * directory, so each test can also check that no temporary file is left behind.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <grp.h>
#include <regex>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using vela::test::ReadFile;
using vela::test::WriteFile;

// A caller's line format taking the key, then the value; passing nullptr instead gives, as the
// cases show, key=value with no quotes.
constexpr const char kQuotedFormat[] = "%s=\"%s\"\n";

// Returns an empty set for a directory that cannot be opened, so a comparison with {} also passes
// in that case.
std::set<std::string> Names(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *pDir = opendir(dir.c_str())) {
        while (const dirent *pEntry = readdir(pDir)) {
            std::string name = pEntry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(pDir);
    }
    return names;
}

class SetKeyValue : public ::testing::Test {
protected:
    vela::test::TempDir dir_;
    std::string path_ = dir_.path() + "/conf";
};

TEST_F(SetKeyValue, Replacement)
{
    using namespace std::string_literals;
    struct Case {
        const char *name;
        // before and after are std::string, so the zero-byte case can carry a NUL inside the text.
        std::string before;
        const char *key;
        const char *format;
        std::string after;
    } cases[] = {
        {"first line of the key replaced, later ones dropped", "a=1\nkey=2\nb=3\nkey=4\n", "key",
         nullptr, "a=1\nkey=new\nb=3\n"},
        {"comments stay", "#key=5\nkey=2\n;key=6\n", "key", nullptr, "#key=5\nkey=new\n;key=6\n"},
        {"blanks before = kept", "  key  = 2\n", "key", nullptr, "  key  =new\n"},
        {"quoted key kept", "\"key\"=2\n", "key", nullptr, "\"key\"=new\n"},
        {"value without line end", "a=1\nkey=2", "key", nullptr, "a=1\nkey=new\n"},
        {"other line ends kept", "a=1\r\nkey=2\r\nb\n", "key", nullptr, "a=1\r\nkey=new\nb\n"},
        {"appended after last line without LF", "a=1", "key", nullptr, "a=1\nkey=new\n"},
        {"appended after last line with LF", "a=1\n", "key", nullptr, "a=1\nkey=new\n"},
        {"appended to empty file", "", "key", nullptr, "key=new\n"},
        {"caller's format replaces", "extramsg=\"old\"\n", "extramsg", kQuotedFormat,
         "extramsg=\"new\"\n"},
        {"caller's format appends", "a=1\n", "extramsg", kQuotedFormat, "a=1\nextramsg=\"new\"\n"},
        {"zero bytes in other lines kept", "a=\0x\nkey=1\n"s, "key", nullptr, "a=\0x\nkey=new\n"s},
        // The key alone on its line, or behind a leading "=": the new line
        // must still carry the key.
        {"matched line without =", "key\nb=2\n", "key", nullptr, "key=new\nb=2\n"},
        {"matched line without = at the end", "b=2\nkey", "key", nullptr, "b=2\nkey=new\n"},
        {"matched line starting with =", "=key=v\nb=2\n", "key", nullptr, "key=new\nb=2\n"},
    };
    // In these cases a rewritten line keeps its text up to the "=" after the key and gets the rest
    // anew, ending in LF, so "key=2\r\n" becomes "key=new\n". A line without "=", or one starting
    // with "=", is written whole as key=new.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(path_, c.before));
        EXPECT_EQ(1, VLIBCFileSetKeyValue(path_.c_str(), c.key, "new", c.format));
        EXPECT_EQ(c.after, ReadFile(path_));
        char buf[16] = "";
        // Reading back through the get function ties the two together: whatever set writes must
        // parse as "new", and 4 is its length plus the NUL.
        EXPECT_EQ(4, VLIBCFileGetKeyValue(path_.c_str(), c.key, buf, sizeof(buf), 0));
        EXPECT_STREQ("new", buf);
        // Only "conf" may remain, so in every case the temporary copy was renamed away.
        EXPECT_EQ(std::set<std::string>{"conf"}, Names(dir_.path()));
    }
}

TEST_F(SetKeyValue, CreatesMissingFileUnderUmask)
{
    mode_t oldMask = umask(027);
    int result = VLIBCFileSetKeyValue(path_.c_str(), "extramsg", "done", kQuotedFormat);
    // The mask is restored right after the call so that later tests do not inherit it; the 0640
    // checked below shows that the umask of 027 was applied to the new file.
    umask(oldMask);
    EXPECT_EQ(1, result);
    EXPECT_EQ("extramsg=\"done\"\n", ReadFile(path_));
    struct stat st;
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(SetKeyValue, KeepsOwnerGroupAndModeWithSetuidBit)
{
    ASSERT_TRUE(WriteFile(path_, "key=old\n"));
    ASSERT_EQ(0, chown(path_.c_str(), 4321, 8765));
    // The mode is set after chown because on Linux chown clears the setuid and setgid bits, so a
    // copy that restored the mode before the owner would end up with 0750 here.
    ASSERT_EQ(0, chmod(path_.c_str(), 06750));
    EXPECT_EQ(1, VLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr));
    struct stat st;
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(8765u, st.st_gid);
    EXPECT_EQ(06750u, st.st_mode & 07777);
    EXPECT_EQ("key=new\n", ReadFile(path_));
}

TEST_F(SetKeyValue, SymbolicLinkBecomesFileWithTargetsMode)
{
    std::string target = dir_.path() + "/target";
    ASSERT_TRUE(WriteFile(target, "key=old\n", 0600));
    ASSERT_EQ(0, chmod(target.c_str(), 0600));
    ASSERT_EQ(0, symlink("target", path_.c_str()));
    // The rename lands on the link's own name, so the link becomes a regular file with the
    // target's mode while the target keeps its old text.
    EXPECT_EQ(1, VLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr));
    struct stat st;
    ASSERT_EQ(0, lstat(path_.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("key=new\n", ReadFile(path_));
    EXPECT_EQ("key=old\n", ReadFile(target));
}

// The new copy is made beside the target as "<name>.XXXXXX" and renamed
// onto it, so readers never see a half-written file.
TEST_F(SetKeyValue, TemporaryFileBesideTargetIsRenamedOntoIt)
{
    ASSERT_TRUE(WriteFile(path_, "a=1\n"));
    // Non-blocking, so the read below returns the events already queued instead of waiting for
    // more.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir_.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    EXPECT_EQ(1, VLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr));

    alignas(inotify_event) char buf[4096];
    ssize_t cb = read(fd, buf, sizeof(buf));
    close(fd);
    ASSERT_GT(cb, 0);
    std::vector<std::pair<uint32_t, std::string>> events;
    for (char *p = buf; p < buf + cb;) {
        auto *pEvent = reinterpret_cast<inotify_event *>(p);
        events.emplace_back(pEvent->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), pEvent->name);
        // Each record is the fixed header plus len bytes of padded name, so p steps to the next
        // record.
        p += sizeof(inotify_event) + pEvent->len;
    }
    // Exactly create, moved-from and moved-to: the temporary copy is created and then renamed onto
    // conf, with no other entry made in between.
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(IN_CREATE, events[0].first);
    // The temporary name is the target's name, a dot and six letters or digits.
    EXPECT_TRUE(std::regex_match(events[0].second, std::regex("conf\\.[A-Za-z0-9]{6}")))
        << events[0].second;
    EXPECT_EQ(std::make_pair(uint32_t{IN_MOVED_FROM}, events[0].second), events[1]);
    EXPECT_EQ(std::make_pair(uint32_t{IN_MOVED_TO}, std::string("conf")), events[2]);
    EXPECT_EQ("a=1\nkey=new\n", ReadFile(path_));
}

TEST_F(SetKeyValue, Refusals)
{
    std::string inMissingDir = dir_.path() + "/no/conf";
    struct Case {
        const char *name;
        const char *path;
        const char *key;
        const char *value;
        int code;
    } cases[] = {
        {"null path", nullptr, "k", "v", ERR_BAD_PARAMETERS},
        {"null key", path_.c_str(), nullptr, "v", ERR_BAD_PARAMETERS},
        {"null value", path_.c_str(), "k", nullptr, ERR_BAD_PARAMETERS},
        {"directory", dir_.path().c_str(), "k", "v", ERR_OPEN_FAILED},
        {"missing directory", inMissingDir.c_str(), "k", "v", ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, VLIBCFileSetKeyValue(c.path, c.key, c.value, nullptr));
        EXPECT_EQ(c.code, VLIBCErrorGetCode());
        EXPECT_STREQ("file_set_key_value", VLIBCErrorGetFile());
    }
    // None of the refusals, not even those that reach the file system, may leave a file or a
    // temporary copy in the directory.
    EXPECT_EQ(std::set<std::string>{}, Names(dir_.path()));
}

// A line break in the key or the value would end the pair early and put a
// line of the caller's text in the file, a key of its own: refused, the
// file as it was.
TEST_F(SetKeyValue, LineBreaksAreRefused)
{
    struct {
        const char *name;
        const char *key;
        const char *value;
    } const cases[] = {
        {"line feed in the value", "key", "line1\nother=evil"},
        {"carriage return in the value", "key", "line1\rother=evil"},
        {"line feed in the key", "other=evil\nkey", "v"},
        {"carriage return in the key", "key\r", "v"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs on an existing file and on a missing one, so the refusal must come before
        // anything is created or rewritten.
        for (const bool fExists : {true, false}) {
            unlink(path_.c_str());
            if (fExists) {
                ASSERT_TRUE(WriteFile(path_, "key=old\n"));
            }
            EXPECT_EQ(-1, VLIBCFileSetKeyValue(path_.c_str(), c.key, c.value, kQuotedFormat));
            EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
            EXPECT_STREQ("file_set_key_value", VLIBCErrorGetFile());
            // For the missing file, the listing below is what proves nothing was created; this
            // text check matters for the existing one.
            EXPECT_EQ(fExists ? "key=old\n" : "", ReadFile(path_));
            EXPECT_EQ(fExists ? std::set<std::string>{"conf"} : std::set<std::string>{}, Names(dir_.path()));
        }
    }
}

// What anyone may plant at the name: the old file is read only as a
// regular file, so a FIFO or a device answers at once; nothing is created
// where a dangling link points; a file with a second name or of another
// user is replaced by rename, so its other name keeps what it held.
TEST_F(SetKeyValue, PlantedNamesAnswerAtOnceAndChangeNothingOutsideTheName)
{
    constexpr uid_t kOtherUser = 1000;
    const std::string other = dir_.path() + "/other";
    struct Case {
        const char *name;
        std::function<void()> plant;
        int result;
        std::string after;  // the path's content afterwards
    } const cases[] = {
        {"FIFO", [&] { ASSERT_EQ(0, mkfifo(path_.c_str(), 0644)); }, -1, ""},
        {"device", [&] { ASSERT_EQ(0, symlink("/dev/zero", path_.c_str())); }, -1, ""},
        {"dangling link", [&] { ASSERT_EQ(0, symlink(other.c_str(), path_.c_str())); }, -1, ""},
        {"second name of a file", [&] {
             ASSERT_TRUE(WriteFile(other, "key=old\n"));
             ASSERT_EQ(0, link(other.c_str(), path_.c_str()));
         }, 1, "key=new\n"},
        {"another user's file", [&] {
             ASSERT_TRUE(WriteFile(path_, "key=old\n"));
             ASSERT_EQ(0, chown(path_.c_str(), kOtherUser, kOtherUser));
         }, 1, "key=new\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        unlink(other.c_str());
        c.plant();
        struct stat before;
        // lstat records the name's own inode, so a refused case can show that nothing was put in
        // its place.
        ASSERT_EQ(0, lstat(path_.c_str(), &before));
        VELA_EXPECT_CHILD_OK(
            [&]() -> std::string {
                EXPECT_EQ(c.result, VLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr));
                if (c.result < 0) {
                    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrorGetCode());
                }
                return "";
            },
            10);
        struct stat after;
        ASSERT_EQ(0, lstat(path_.c_str(), &after));
        if (c.result < 0) {
            EXPECT_EQ(before.st_ino, after.st_ino) << "the name stays as it was";
            EXPECT_NE(0, access(other.c_str(), F_OK)) << "nothing is created where a link points";
            continue;
        }
        EXPECT_EQ(c.after, ReadFile(path_));
        // A link count of 1 shows that the name now holds a file of its own, made by the rename.
        EXPECT_EQ(1u, after.st_nlink);
        // Only the hard-link case starts with two names; there the other name must still hold the
        // old text, which a rewrite in place would have changed.
        if (before.st_nlink > 1) {
            EXPECT_EQ("key=old\n", ReadFile(other)) << "the other name keeps what it held";
        }
    }
}

// A file that exists but cannot be read is not "missing": it must not be
// created anew (which would empty it) but refused as it stands.
TEST_F(SetKeyValue, UnreadableFileIsLeftAlone)
{
    constexpr uid_t kNobody = 65534;
    // 0755 lets nobody enter the directory and reach the file.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    ASSERT_TRUE(WriteFile(path_, "key=old\nother=1\n"));
    ASSERT_EQ(0, chown(path_.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chmod(path_.c_str(), 0200));  // writable, not readable
    VELA_EXPECT_CHILD_OK([&]() -> std::string {
        // Groups are dropped first, then the gid, then the uid, because once the uid is nobody the
        // other two calls are no longer permitted.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            return vela::test::Errno("become nobody");
        }
        int result = VLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr);
        return result == -1 && VLIBCErrorGetCode() == ERR_OPEN_FAILED ? "" : "the unreadable file was not refused";
    });
    // Checked outside the child, with the test's own rights, since nobody cannot read the file.
    EXPECT_EQ("key=old\nother=1\n", ReadFile(path_));
}

// In a child: private mounts and a tmpfs of the given options on dir.
std::string OnSmallTmpfs(const std::string &dir, const std::string &options)
{
    if (std::string why = vela::test::EnterPrivateMounts(); !why.empty()) {
        return why;
    }
    if (std::string why = vela::test::MountTmpfs(dir, options); !why.empty()) {
        // Prefixed with "skip: ", unlike a failure of EnterPrivateMounts, so the child's result
        // tells the two reasons apart.
        return "skip: " + why;
    }
    return "";
}

// Writing the new copy fails when the file system is full: the original
// stays whole and no temporary file is left beside it.
TEST_F(SetKeyValue, FullFileSystemLeavesOriginalIntact)
{
    // About 80 KiB of text on a 128 KiB tmpfs: the original fits, but the original and a full copy
    // beside it (about 160 KiB) do not, so writing the temporary copy fails.
    std::string original = "# settings\n" + std::string(80 * 1024, 'x') + "\nkey=old\n";
    VELA_EXPECT_CHILD_OK([&]() -> std::string {
        if (std::string why = OnSmallTmpfs(dir_.path(), "size=128k"); !why.empty()) {
            return why;
        }
        // Owner and mode are set so that a failed attempt that had still replaced the file would
        // show up in them too.
        if (!WriteFile(path_, original) || chown(path_.c_str(), 4321, 8765) != 0 ||
            chmod(path_.c_str(), 0640) != 0) {
            return vela::test::Errno("lay out " + path_);
        }
        if (VLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr) != -1 ||
            VLIBCErrorGetCode() != ERR_WRITE_FAILED) {
            return "the write on a full file system did not fail";
        }
        struct stat st;
        if (ReadFile(path_) != original || stat(path_.c_str(), &st) != 0 || st.st_uid != 4321 ||
            (st.st_mode & 07777) != 0640) {
            return "the original did not stay whole";
        }
        return Names(dir_.path()) == std::set<std::string>{"conf"} ? "" : "a file was left beside the original";
    });
}

// Creating the file on a full file system leaves no partial file.
TEST_F(SetKeyValue, FullFileSystemCreatesNothing)
{
    std::string filler = dir_.path() + "/filler";
    VELA_EXPECT_CHILD_OK([&]() -> std::string {
        if (std::string why = OnSmallTmpfs(dir_.path(), "size=64k"); !why.empty()) {
            return why;
        }
        // Fill the file system to the last byte.
        WriteFile(filler, std::string(64 * 1024, 'f'));
        std::string value(8192, 'v');
        // An 8192-byte value cannot fit, so creating the file must fail at the write.
        if (VLIBCFileSetKeyValue(path_.c_str(), "key", value.c_str(), nullptr) != -1 ||
            VLIBCErrorGetCode() != ERR_WRITE_FAILED) {
            return "the write on a full file system did not fail";
        }
        // Only the filler may remain: neither conf nor a temporary copy.
        return Names(dir_.path()) == std::set<std::string>{"filler"} ? "" : "a partial file was left";
    });
}

}  // namespace
