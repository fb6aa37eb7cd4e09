/*
 * Checks VLIBCProcFork and VLIBCProcForkCloseIo: each preparation flag must change the forked
 * child, while without it the child keeps the caller's state. Daemon mode must continue the
 * caller's code in a grandchild, and children the library forks itself must end without running
 * the caller's exit handlers or writing its buffered output again. ObserveInChild forks with given
 * flags, runs a check in the child and reports it only through the exit status. Each test body
 * runs through VELA_EXPECT_CHILD_OK, whose returned text is empty on success or names the failure.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/temp_dir.h"

extern char **environ;

namespace {

using vela::test::RunInChild;

// Descriptor number the caller leaves open on /dev/zero; PROC_FLAG_CLOSE_FDS must close it in the
// child.
constexpr int kStrayFd = 57;

// True only when fd is a character device with the same device number as /dev/null; a failing stat
// or fstat gives false.
bool OnDevNull(int fd)
{
    struct stat null {}, st {};
    return stat("/dev/null", &null) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// Joins every environment entry with a trailing semicolon, so an environment holding only
// PATH=/test/bin reads "PATH=/test/bin;" and an empty or null environ reads "".
std::string Environment()
{
    std::string text;
    for (char **ppsz = environ; ppsz != nullptr && *ppsz != nullptr; ++ppsz) {
        text += std::string(*ppsz) + ";";
    }
    return text;
}

// True only when this thread's lock table exists and none of its FILE_LOCK_TABLE_ROWS rows holds a
// file; a missing table counts as not closed.
bool LockFilesClosed()
{
    const FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
    for (int i = 0; pTable != nullptr && i < FILE_LOCK_TABLE_ROWS; ++i) {
        if (pTable[i].pFile != nullptr) {
            return false;
        }
    }
    return pTable != nullptr;
}

// Forks with the flags and returns whether check() held in the child.
template <typename Check>
std::string ObserveInChild(uint32_t flags, Check check, bool &fHeld)
{
    // The child reports check() only through its exit code and leaves with _exit, so the caller's
    // exit handlers and stdio buffers do not run in it.
    int pid = VLIBCProcFork(flags);
    if (pid == 0) {
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a wait that returns another process or a child ended by a signal leaves fHeld
    // untouched and returns a reason instead.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return "fork or wait failed";
    }
    fHeld = WEXITSTATUS(status) == 0;
    return "";
}

TEST(ProcFork, EachFlagPreparesTheChild)
{
    struct Case {
        const char *szName;
        uint32_t flag;
        bool (*check)();
    } cases[] = {
        {"priority reset", PROC_FLAG_RESET_PRIORITY, [] { return getpriority(PRIO_PROCESS, 0) == 0; }},
        {"only PATH kept", PROC_FLAG_CLEAN_ENV, [] { return Environment() == "PATH=/test/bin;"; }},
        {"descriptors closed", PROC_FLAG_CLOSE_FDS,
         [] { return fcntl(kStrayFd, F_GETFD) == -1 && LockFilesClosed(); }},
        {"stdio on /dev/null", PROC_FLAG_NULL_STDIO,
         [] { return OnDevNull(0) && OnDevNull(1) && OnDevNull(2); }},
        {"new session", PROC_FLAG_SETSID, [] { return getsid(0) == getpid(); }},
        {"working directory /", PROC_FLAG_CHDIR_ROOT,
         [] {
             char buf[PATH_MAX];
             return getcwd(buf, sizeof(buf)) != nullptr && std::string(buf) == "/";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        VELA_EXPECT_CHILD_OK([&] {
            vela::test::TempDir dir;
            // A caller in its own process group, niced, with a private
            // environment, a stray descriptor and another working directory.
            setpgid(0, 0);
            // Priority 5 differs from the 0 that PROC_FLAG_RESET_PRIORITY must restore.
            setpriority(PRIO_PROCESS, 0, 5);
            clearenv();
            setenv("PATH", "/test/bin", 1);
            // An extra variable that PROC_FLAG_CLEAN_ENV must drop while keeping PATH.
            setenv("SECRET", "1", 1);
            // Descriptor 57 becomes a copy of a /dev/zero descriptor; the descriptor open returned
            // stays open as well.
            dup2(open("/dev/zero", O_RDONLY), kStrayFd);
            if (chdir(dir.path().c_str()) != 0) {
                return vela::test::Errno("chdir");
            }
            // Start at the values that would fail the final check, so a case passes only by what
            // the two children report.
            bool fWith = false;
            bool fWithout = true;
            if (std::string why = ObserveInChild(c.flag, c.check, fWith); !why.empty()) {
                return why;
            }
            // The same check without flags must fail, showing that the flag and not the caller's
            // setup produced the state.
            if (std::string why = ObserveInChild(0, c.check, fWithout); !why.empty()) {
                return why;
            }
            if (chdir("/") != 0) {
                return vela::test::Errno("chdir /");
            }
            return fWith && !fWithout ? "" : std::string("flag had no effect of its own");
        });
    }
}

TEST(ProcFork, CleanEnvironmentWithoutPathIsEmpty)
{
    VELA_EXPECT_CHILD_OK([] {
        setenv("SECRET", "1", 1);
        // With PATH gone, the clean environment has nothing to keep, so the child's environment
        // must be empty.
        unsetenv("PATH");
        bool fEmpty = false;
        std::string why = ObserveInChild(PROC_FLAG_CLEAN_ENV, [] { return Environment().empty(); }, fEmpty);
        return !why.empty() ? why : fEmpty ? "" : "environment left: " + Environment();
    });
}

TEST(ProcFork, CloseLocksLeavesTheThreadsTableWithoutFiles)
{
    VELA_EXPECT_CHILD_OK([] {
        vela::test::TempDir dir;
        // Row 1 of this thread's table gets an open file; the child forked with
        // PROC_FLAG_CLOSE_LOCKS must see every row empty.
        FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
        pTable[1].pFile = fopen((dir.path() + "/pw").c_str(), "w");
        bool fClosed = false;
        std::string why = ObserveInChild(PROC_FLAG_CLOSE_LOCKS, LockFilesClosed, fClosed);
        // The parent's copy is closed and the row cleared, so this thread's table holds no file
        // after the test.
        fclose(pTable[1].pFile);
        pTable[1].pFile = nullptr;
        return !why.empty() ? why : fClosed ? "" : "lock file still open in the child";
    });
}

TEST(ProcFork, OutputBufferedBeforeTheForkIsWrittenOnce)
{
    VELA_EXPECT_CHILD_OK([] {
        vela::test::TempDir dir;
        std::string path = dir.path() + "/out";
        FILE *pFile = fopen(path.c_str(), "w");
        // "once" stays in pFile's stdio buffer, since a regular file opened this way is fully
        // buffered and nothing flushes it before the fork.
        fputs("once", pFile);
        // If the child still buffered "once", its exit would write it a second time and the file
        // would read "onceonce".
        int pid = VLIBCProcFork(0);
        if (pid == 0) {
            exit(0);  // flushes whatever this copy still buffers
        }
        waitpid(pid, nullptr, 0);
        fclose(pFile);
        char buf[16] = "";
        FILE *pIn = fopen(path.c_str(), "r");
        size_t n = fread(buf, 1, sizeof(buf) - 1, pIn);
        fclose(pIn);
        return std::string(buf, n) == "once" ? "" : "file holds \"" + std::string(buf, n) + "\"";
    });
}

// The caller's code goes on in a grandchild that the caller does not wait
// for; a subreaper collects it to see how it was prepared.
TEST(ProcFork, DaemonContinuesInAPreparedGrandchild)
{
    VELA_EXPECT_CHILD_OK([] {
        // Orphaned descendants of this test child are reparented to it, so waitpid(-1) can collect
        // the grandchild after the middle child has ended.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            return vela::test::Errno("skip: no subreaper");
        }
        // In daemon mode the caller's side gets 1, not a process ID, and the side that gets 0 is
        // the grandchild.
        int result = VLIBCProcFork(PROC_FLAG_DAEMON | PROC_FLAG_SETSID | PROC_FLAG_CHDIR_ROOT);
        if (result == 0) {
            // setsid after the second fork: the grandchild leads the session.
            char buf[PATH_MAX];
            bool fOk = getsid(0) == getpid() &&
                       getcwd(buf, sizeof(buf)) != nullptr && std::string(buf) == "/";
            // 33 marks a grandchild that passed both checks, kept apart from 1 and from other exit
            // codes.
            _exit(fOk ? 33 : 1);
        }
        if (result != 1) {
            return "parent got " + std::to_string(result);
        }
        int status = 0;
        // The first child reaped must be the grandchild exiting with 33; the middle child must
        // already be gone by then.
        pid_t pid = waitpid(-1, &status, 0);
        if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 33) {
            return "grandchild ended with " + std::to_string(status);
        }
        // A non-blocking wait returns -1 only when no children remain, neither the middle child
        // nor any other.
        return waitpid(-1, nullptr, WNOHANG) == -1 ? "" : std::string("more children left");
    });
}

// Children that the library forks and that do not reach exec must not run
// the caller's exit handlers or write its buffered output a second time.
int gMarkerFd = -1;

void WriteExitMarker()
{
    ssize_t unused = write(gMarkerFd, "x", 1);
    (void)unused;
}

TEST(ProcFork, LibraryChildrenEndWithoutExitHandlers)
{
    struct Case {
        const char *szName;
        void (*run)();
    } cases[] = {
        {"daemon middle child",
         [] {
             // The middle child of this daemon fork must end without handlers; the grandchild
             // leaves at once with _exit.
             if (VLIBCProcFork(PROC_FLAG_DAEMON) == 0) {
                 _exit(0);
             }
         }},
        {"exec that fails", [] { VLIBCProcExecl("/nonexistent/program", 0, nullptr); }},
        {"pipe exec that fails", [] { VLIBCProcPclose(VLIBCProcPopen("/nonexistent/program", "w", nullptr)); }},
        {"pipe owner that cannot be switched to",
         [] { VLIBCProcPclose(VLIBCProcPopen("/nonexistent/program", "rp", nullptr)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        VELA_EXPECT_CHILD_OK([&] {
            vela::test::TempDir dir;
            std::string marker = dir.path() + "/marker";
            std::string out = dir.path() + "/out";
            gMarkerFd = open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            // The handler appends one byte to the marker file, so any run of it before the checks
            // leaves the file non-empty.
            atexit(WriteExitMarker);
            FILE *pOut = fopen(out.c_str(), "w");
            // "pending" is 7 bytes held in pOut's buffer; a child flushing its copy would push the
            // file above 7 bytes after fclose.
            fputs("pending", pOut);
            c.run();
            fclose(pOut);
            struct stat st {};
            if (stat(marker.c_str(), &st) != 0 || st.st_size != 0) {
                return std::string("exit handlers ran in a library child");
            }
            // Exactly 7 bytes means the text was written once, by this process's own fclose.
            if (stat(out.c_str(), &st) != 0 || st.st_size != 7) {
                return "buffered output written " + std::to_string(st.st_size) + " bytes";
            }
            // The test's own child leaves without handlers too.
            _exit(0);
        });
    }
}

TEST(ProcForkCloseIo, ChildHasStdioOnDevNull)
{
    VELA_EXPECT_CHILD_OK([] {
        // Zero means the child, which exits 0 only when descriptors 0, 1 and 2 all refer to
        // /dev/null.
        int pid = VLIBCProcForkCloseIo();
        if (pid == 0) {
            _exit(OnDevNull(0) && OnDevNull(1) && OnDevNull(2) ? 0 : 1);
        }
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            return std::string("no child");
        }
        // A status of 0 is a normal exit with code 0; any other exit code or a signal fails the
        // test.
        return status == 0 ? "" : std::string("stdio not on /dev/null");
    });
}

}  // namespace
