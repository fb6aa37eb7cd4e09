/*
 * Checks VLIBCProcPopen, VLIBCProcPopenV and VLIBCProcPclose: how mode letters route a child's
 * input, output and error, and which modes and arguments are refused. It also covers close-on-exec
 * on the parent's end, the raw wait status from closing, and the pipe-list lock across forks.
 * Every stream opened is closed with VLIBCProcPclose, which gives the child's status. An fdopen
 * defined in this program takes precedence over the C library's, so one test can make stream
 * creation fail after the child has been started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"

// fdopen fails on request, to reach the path where the stream of a started
// child cannot be made.
namespace {
// Set only around one VLIBCProcPopen call and cleared right after, so every other fdopen call
// passes through.
bool gfFailFdopen = false;
}

extern "C" FILE *fdopen(int fd, const char *szMode) noexcept
{
    if (gfFailFdopen) {
        errno = ENOMEM;
        return nullptr;
    }
    using Fdopen = FILE *(*)(int, const char *);
    // Looked up once, on the first call that is not made to fail: the next fdopen in symbol search
    // order, normally the C library's.
    static Fdopen realFdopen = reinterpret_cast<Fdopen>(dlsym(RTLD_NEXT, "fdopen"));
    return realFdopen(fd, szMode);
}

namespace {

// Reads until fread returns 0, at end of file or on error, so the text is whatever arrived before
// either.
std::string ReadAll(FILE *pStream)
{
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pStream)) > 0) {
        text.append(buf, n);
    }
    return text;
}

using vela::test::ReadFile;

// Tells on its standard output and error, and says whether its input is
// "/dev/null".
constexpr const char kTeller[] = "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || echo input-not-null;"
                                 " echo out; echo err >&2";

TEST(ProcPopen, ReadModesRouteOutputAndError)
{
    // From the table: B adds standard error to the output read, and E reads standard error alone.
    // When both appear the later letter decides, so "rBE" gives only err and "rEB" gives both. The
    // letter e and a repeated r route as plain "r" does, and E may come before r. No case prints
    // input-not-null, so the child's input is /dev/null.
    const struct {
        const char *szMode;
        const char *szSeen;
    } cases[] = {
        {"r", "out\n"},      {"rB", "out\nerr\n"}, {"rE", "err\n"},  {"rBE", "err\n"},
        {"rEB", "out\nerr\n"}, {"re", "out\n"},    {"rr", "out\n"}, {"Er", "err\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szMode);
        FILE *pStream = VLIBCProcPopen("/bin/sh", c.szMode, "-c", kTeller, nullptr);
        ASSERT_NE(nullptr, pStream);
        EXPECT_EQ(c.szSeen, ReadAll(pStream));
        // Zero is the raw wait status of a shell that exited with 0.
        EXPECT_EQ(0, VLIBCProcPclose(pStream));
    }
}

TEST(ProcPopen, WriteModeFeedsInputAndSilencesOutput)
{
    vela::test::TempDir dir;
    std::string seen = dir.path() + "/seen";
    // cat copies the fed text into seen, truncating it on each pass; the links of descriptors 1
    // and 2 are appended afterwards.
    std::string script = "cat > " + seen + "; readlink /proc/$$/fd/1 /proc/$$/fd/2 | cat >> " + seen;
    for (const char *szMode : {"w", "wB", "wE", "we"}) {
        SCOPED_TRACE(szMode);
        FILE *pStream = VLIBCProcPopen("/bin/sh", szMode, "-c", script.c_str(), nullptr);
        ASSERT_NE(nullptr, pStream);
        fputs("fed\n", pStream);
        EXPECT_EQ(0, VLIBCProcPclose(pStream));
        // In every write mode, B and E included, the child's output and error both go to
        // /dev/null.
        EXPECT_EQ("fed\n/dev/null\n/dev/null\n", ReadFile(seen));
    }
}

TEST(ProcPopen, RefusesBadModesBeforeMakingAPipe)
{
    // Refused: an empty mode, both directions, an unknown letter after r, an unknown letter alone,
    // and B or e without a direction.
    const char *const modes[] = {"", "rw", "wr", "x", "rq", "B", "e"};
    // dup returns the lowest free descriptor; closing it again leaves nextFd as the number the
    // next new descriptor will get.
    int nextFd = dup(0);
    close(nextFd);
    for (const char *szMode : modes) {
        SCOPED_TRACE(szMode);
        // Clears the error record, so the code and file checked below come from this call.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(nullptr, VLIBCProcPopen("/bin/true", szMode, nullptr));
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
        EXPECT_STREQ("proc_popen", VLIBCErrorGetFile());
    }
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    // A null path, mode or argument vector is refused as well; the error record is not checked for
    // these.
    EXPECT_EQ(nullptr, VLIBCProcPopen(nullptr, "r", nullptr));
    EXPECT_EQ(nullptr, VLIBCProcPopen("/bin/true", nullptr, nullptr));
    EXPECT_EQ(nullptr, VLIBCProcPopenV("/bin/true", "r", nullptr));
    EXPECT_EQ(nullptr, VLIBCProcPopenV(nullptr, "r", argv));
    int fd = dup(0);
    EXPECT_EQ(nextFd, fd);  // no descriptor left behind
    close(fd);
}

TEST(ProcPopen, LetterEKeepsTheParentsEndFromLaterPrograms)
{
    for (const char *szMode : {"r", "re"}) {
        SCOPED_TRACE(szMode);
        FILE *pStream = VLIBCProcPopen("/bin/true", szMode, nullptr);
        ASSERT_NE(nullptr, pStream);
        // Only "re" may set close-on-exec on the parent's end of the pipe.
        bool fCloseOnExec = (fcntl(fileno(pStream), F_GETFD) & FD_CLOEXEC) != 0;
        EXPECT_EQ(std::string(szMode) == "re", fCloseOnExec);
        EXPECT_EQ(0, VLIBCProcPclose(pStream));
    }
}

TEST(ProcPopen, LaterChildHoldsNoEndOfAnEarlierStream)
{
    VELA_EXPECT_CHILD_OK([] {
        // Without "e" both parent ends are inheritable: only the child's
        // own clean-up keeps the first pipe out of the second child.
        FILE *pFirst = VLIBCProcPopen("/bin/cat", "w", nullptr);
        // The second child is forked while the parent still holds the first pipe's write end.
        FILE *pSecond = VLIBCProcPopen("/bin/cat", "w", nullptr);
        if (pFirst == nullptr || pSecond == nullptr) {
            return std::string("no streams");
        }
        // The first cat ends only when no process holds the first pipe's
        // write end; a hang here ends the test child by its alarm.
        int first = VLIBCProcPclose(pFirst);
        int second = VLIBCProcPclose(pSecond);
        return first == 0 && second == 0 ? "" : "statuses " + std::to_string(first) + " " + std::to_string(second);
    });
}

TEST(ProcPclose, ReturnsTheRawWaitStatus)
{
    // Raw statuses: exit 1 gives 1 << 8 = 256, death by SIGKILL gives the signal number 9 in the
    // low bits, and a program that cannot be run gives 127 << 8 = 32512.
    const struct {
        const char *szName;
        const char *szPath;
        const char *szScript;
        int status;
    } cases[] = {
        {"success", "/bin/sh", "exit 0", 0},
        {"exit code 1", "/bin/sh", "exit 1", 1 << 8},
        {"killed", "/bin/sh", "kill -9 $$", SIGKILL},
        {"cannot be executed", "/nonexistent/program", nullptr, 127 << 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        // With a null script, the argument list ends right after "-c".
        FILE *pStream = VLIBCProcPopen(c.szPath, "r", "-c", c.szScript, nullptr);
        ASSERT_NE(nullptr, pStream);
        EXPECT_EQ("", ReadAll(pStream));
        EXPECT_EQ(c.status, VLIBCProcPclose(pStream));
    }
}

TEST(ProcPclose, RefusesNullAndForeignStreams)
{
    EXPECT_EQ(-1, VLIBCProcPclose(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    FILE *pForeign = fopen("/dev/null", "r");
    ASSERT_NE(nullptr, pForeign);
    // A stream not opened by VLIBCProcPopen is refused with ERR_CHILD_NOT_FOUND and stays open.
    EXPECT_EQ(-1, VLIBCProcPclose(pForeign));
    EXPECT_EQ(ERR_CHILD_NOT_FOUND, VLIBCErrorGetCode());
    EXPECT_STREQ("proc_popen", VLIBCErrorGetFile());
    EXPECT_NE(-1, fcntl(fileno(pForeign), F_GETFD));  // left open
    fclose(pForeign);
}

TEST(ProcPopen, ChildEndAlreadyOnItsTargetIsUsedInPlace)
{
    VELA_EXPECT_CHILD_OK([] {
        vela::test::TempDir dir;
        std::string seen = dir.path() + "/seen";
        std::string script = "cat > " + seen;
        close(STDIN_FILENO);  // the pipe's read end becomes descriptor 0
        FILE *pStream = VLIBCProcPopen("/bin/sh", "w", "-c", script.c_str(), nullptr);
        if (pStream == nullptr) {
            return std::string("no stream");
        }
        fputs("in place\n", pStream);
        int status = VLIBCProcPclose(pStream);
        std::string text = ReadFile(seen);
        return status == 0 && text == "in place\n" ? "" : "child read \"" + text + "\"";
    });
}

TEST(ProcPopen, ChildWhoseStreamCannotBeMadeIsReaped)
{
    VELA_EXPECT_CHILD_OK([] {
        // Only wrapping the parent's end in a stream fails; the child has already been started by
        // then.
        gfFailFdopen = true;
        FILE *pStream = VLIBCProcPopen("/bin/true", "r", nullptr);
        gfFailFdopen = false;
        if (pStream != nullptr || VLIBCErrorGetCode() != ERR_OPEN_FAILED) {
            return std::string("stream made although fdopen failed");
        }
        // Nothing may be left to wait for.
        int status = 0;
        // ECHILD means the started child was already reaped by the library before it returned
        // null.
        pid_t pid = waitpid(-1, &status, 0);
        return pid == -1 && errno == ECHILD ? "" : std::string("child left behind unreaped");
    });
}

TEST(PopenListLock, ChildForkedWhileAnotherThreadHoldsItGetsItFree)
{
    VELA_EXPECT_CHILD_OK([] {
        std::atomic<bool> fHeld{false};
        std::atomic<bool> fRelease{false};
        // Takes the pipe-list lock on another thread and keeps it until fRelease is set, so the
        // lock is held at the fork below.
        std::thread holder([&] {
            VLIBCPopenListLock();
            fHeld = true;
            while (!fRelease) {
                usleep(1000);
            }
            VLIBCPopenListUnlock();
        });
        // Forks only once the lock is known to be held.
        while (!fHeld) {
            usleep(1000);
        }
        // Not the library's fork: only the handler registered at start-up
        // can free the lock in this child. A held lock would spin until the
        // alarm ends the child.
        std::string inChild = vela::test::RunInChild(
            [] {
                VLIBCPopenListLock();
                VLIBCPopenListUnlock();
                FILE *pStream = VLIBCProcPopen("/bin/sh", "r", "-c", "echo ok", nullptr);
                std::string text = pStream != nullptr ? ReadAll(pStream) : "";
                // Passes only when the child can take and release the lock and then still run a
                // pipe that prints ok.
                return VLIBCProcPclose(pStream) == 0 && text == "ok\n" ? "" : "no pipe in the child";
            },
            5);
        // The lock is released only after RunInChild has returned.
        fRelease = true;
        holder.join();
        return inChild;
    });
}

}  // namespace
