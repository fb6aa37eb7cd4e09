#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "updater/common/progress.h"

namespace {

TEST(WriteFileLocked, RewritesInPlaceWithoutTruncating)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/progress";
    ASSERT_EQ(0, UPDTWriteFileLocked(path.c_str(), "P:100:      ", 1));
    ASSERT_EQ(0, UPDTWriteFileLocked(path.c_str(), "C:0:      ", 1));
    // The longer record's last two blanks stay behind the shorter one.
    EXPECT_EQ("C:0:        ", vela::test::ReadFile(path));
}

// Whatever stands at the name but a file of our own with no other name
// (above all a link, or a second name of another file, that anyone may
// plant in "/tmp") is replaced by a fresh file: nothing is written through
// it, nothing created where it points, no other name sees the record.
TEST(WriteFileLocked, ReplacesWhatIsNotItsOwn)
{
    struct {
        const char *szName;
        void (*plant)(const std::string &path, const std::string &victim);
    } const kCases[] = {
        {"link to a file", [](const std::string &path, const std::string &victim) {
             ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
         }},
        {"dangling link", [](const std::string &path, const std::string &victim) {
             ASSERT_EQ(0, symlink((victim + ".new").c_str(), path.c_str()));
         }},
        {"FIFO", [](const std::string &path, const std::string &) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }},
        {"second name of a file", [](const std::string &path, const std::string &victim) {
             ASSERT_EQ(0, link(victim.c_str(), path.c_str()));
         }},
        {"another user's file", [](const std::string &path, const std::string &) {
             ASSERT_TRUE(vela::test::WriteFile(path, "written by another user"));
             ASSERT_EQ(0, chown(path.c_str(), 1000, 1000));
         }},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        vela::test::TempDir dir;
        const std::string path = dir.path() + "/progress";
        const std::string victim = dir.path() + "/victim";
        vela::test::WriteFile(victim, "precious");
        c.plant(path, victim);

        EXPECT_EQ(0, UPDTWriteFileLocked(path.c_str(), "A:-21:      ", 1));

        EXPECT_EQ("A:-21:      ", vela::test::ReadFile(path));
        EXPECT_EQ("precious", vela::test::ReadFile(victim));
        EXPECT_NE(0, access((victim + ".new").c_str(), F_OK));
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(1u, st.st_nlink);
    }
}

// The message keeps the other keys of an earlier message file only when
// that is a small file of root's own with no other name: through a second
// name of another file, that file would be copied into "/tmp" for everyone
// to read.
TEST(WriteMessage, KeepsOtherKeysOnlyOfAFileOfItsOwn)
{
    static constexpr const char kSecret[] = "/tmp/secret";
    vela::test::RunInSandbox(
        [] {
            struct {
                const char *szName;
                void (*lay)();
                const char *szExpected;
            } const kCases[] = {
                {"its own file",
                 [] { ASSERT_TRUE(vela::test::WriteFile(kMessageFile, "a=1\nextramsg=\"old\"\nb=2\n")); },
                 "a=1\nextramsg=\"new\"\nb=2\n"},
                {"second name of another file", [] { ASSERT_EQ(0, link(kSecret, kMessageFile)); },
                 "extramsg=\"new\"\n"},
            };
            ASSERT_TRUE(vela::test::WriteFile(kSecret, "secret=precious\n"));
            for (const auto &c : kCases) {
                SCOPED_TRACE(c.szName);
                unlink(kMessageFile);
                c.lay();

                UPDTWriteMessage("new");

                EXPECT_EQ(c.szExpected, vela::test::ReadFile(kMessageFile));
                EXPECT_EQ("secret=precious\n", vela::test::ReadFile(kSecret));
                struct stat st;
                ASSERT_EQ(0, lstat(kMessageFile, &st));
                EXPECT_EQ(geteuid(), st.st_uid);
                EXPECT_EQ(1u, st.st_nlink);
                EXPECT_EQ(0644u, st.st_mode & 07777);
            }
        },
        {.emptyDirs = {"/tmp"}});
}

TEST(WriteFileLocked, UnopenableFileGivesMinusOne)
{
    vela::test::TempDir dir;
    EXPECT_EQ(-1, UPDTWriteFileLocked((dir.path() + "/missing/dir/file").c_str(), "x", 1));
}

// A reader of the record that holds a shared lock on it until told to let
// go, and then tells what the file it holds shows.
class Holder {
public:
    explicit Holder(const std::string &path)
    {
        int ready[2];
        EXPECT_EQ(0, pipe(ready));
        EXPECT_EQ(0, pipe(release_));
        EXPECT_EQ(0, pipe(seen_));
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_RDONLY);
            flock(fd, LOCK_SH);
            char c = 'r';
            (void)!write(ready[1], &c, 1);
            (void)!read(release_[0], &c, 1);
            flock(fd, LOCK_UN);
            (void)!read(release_[0], &c, 1);
            char text[16] = {};
            (void)!pread(fd, text, sizeof(text) - 1, 0);
            (void)!write(seen_[1], text, strlen(text));
            _exit(0);
        }
        char c;
        EXPECT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        close(ready[1]);
    }
    ~Holder()
    {
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
        for (int fd : {release_[0], seen_[0], seen_[1]}) {
            close(fd);
        }
    }

    // Lets go of the lock, from any thread.
    void LetGo() { (void)!write(release_[1], "x", 1); }
    // What the file it holds shows once the writer is done.
    std::string Seen()
    {
        (void)!write(release_[1], "x", 1);
        close(seen_[1]);
        seen_[1] = -1;
        char text[16] = {};
        (void)!read(seen_[0], text, sizeof(text) - 1);
        return text;
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    int seen_[2] = {-1, -1};
};

// A reader holding the lock makes every attempt fail: the record is
// dropped, at once without waiting, after 21 attempts and 20 sleeps of
// 337 us with it; the next record tries again.
TEST(WriteFileLocked, HeldLockDropsTheRecord)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/progress";
    ASSERT_EQ(0, UPDTWriteFileLocked(path.c_str(), "R:0:      ", 1));
    Holder holder(path);

    EXPECT_EQ(-2, UPDTWriteFileLocked(path.c_str(), "P:5:      ", 0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-2, UPDTWriteFileLocked(path.c_str(), "P:10:      ", 1));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(20 * 337));
    EXPECT_EQ("R:0:      ", vela::test::ReadFile(path));

    holder.LetGo();
    EXPECT_EQ("R:0:      ", holder.Seen());
    EXPECT_EQ(0, UPDTWriteFileLocked(path.c_str(), "P:20:      ", 0));
    EXPECT_EQ("P:20:      ", vela::test::ReadFile(path));
}

// A record that every reader must see waits for a reader that holds the
// lock for a moment (40 ms, far past the retries) and is then written in
// place: the file the reader keeps open shows it.
TEST(WriteFileForEveryReader, WaitsForAReaderAndWritesIntoTheFileItHolds)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/progress";
    ASSERT_EQ(0, UPDTWriteFileLocked(path.c_str(), "P:20:      ", 1));
    Holder holder(path);
    std::thread letGo([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        holder.LetGo();
    });

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, UPDTWriteFileForEveryReader(path.c_str(), "P:-20:      "));
    auto waited = std::chrono::steady_clock::now() - start;
    letGo.join();

    EXPECT_GE(waited, std::chrono::milliseconds(40));
    EXPECT_EQ("P:-20:      ", holder.Seen()) << "the record did not reach the file the reader holds";
    EXPECT_EQ("P:-20:      ", vela::test::ReadFile(path));
}

}  // namespace
