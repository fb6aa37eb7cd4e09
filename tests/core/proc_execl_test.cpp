#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using vela::test::ReadFile;

TEST(ProcExecl, ReturnsTheExitCodeOrFailure)
{
    struct Case {
        const char *szName;
        const char *szScript;  // NULL: run a program that does not exist
        int result;
        int code;  // error code afterwards; the record starts as 0x1100
    } cases[] = {
        {"success", "exit 0", 0, 0x1100},
        {"failure", "exit 1", 1, 0x1100},
        {"high exit code", "exit 200", 200, 0x1100},
        {"program missing", nullptr, 255, 0x1100},
        {"killed by a signal", "kill -9 $$", -1, ERR_SYSTEM_CALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        VLIBCErrorSet(0x1100, "before", 1);
        int result = c.szScript != nullptr ? VLIBCProcExecl("/bin/sh", 0, "-c", c.szScript, nullptr)
                                           : VLIBCProcExecl("/nonexistent/program", 0, nullptr);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.code, VLIBCErrorGetCode());
        if (c.code == ERR_SYSTEM_CALL) {
            EXPECT_STREQ("proc_execl", VLIBCErrorGetFile());
        }
    }
}

TEST(ProcExecl, ProgramGetsItsPathAsArgumentZeroWithoutShell)
{
    vela::test::TempDir dir;
    std::string out = dir.path() + "/cmdline";
    std::string script = "cat /proc/$$/cmdline > " + out;
    ASSERT_EQ(0, VLIBCProcExecl("/bin/sh", 0, "-c", script.c_str(), "a b", "$HOME;", nullptr));
    EXPECT_EQ(std::string("/bin/sh\0-c\0", 11) + script + std::string("\0a b\0$HOME;\0", 12),
              ReadFile(out));
}

TEST(ProcExecSimple, RunsPreparedAtRootWithArgumentsUpToTheFirstNull)
{
    VELA_EXPECT_CHILD_OK([] {
        vela::test::TempDir dir;
        std::string out = dir.path() + "/seen";
        // Session id and nice value are fields 6 and 19 of the stat line.
        // In a pipeline the shell's own descriptors stay the ones it started
        // with while readlink looks at them.
        std::string script = "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > " + out +
                             "; { pwd; cut -d' ' -f6,19 /proc/$$/stat; echo $$;"
                             " tr '\\0' ';' < /proc/$$/environ; echo; tr '\\0' ';' < /proc/$$/cmdline;"
                             " } >> " + out;
        setenv("PATH", "/usr/bin:/bin", 1);
        setenv("SECRET", "x", 1);
        setpriority(PRIO_PROCESS, 0, 5);
        if (chdir(dir.path().c_str()) != 0) {
            return vela::test::Errno("chdir");
        }
        int result = VLIBCProcExecSimple("/bin/sh", "-c", script.c_str(), nullptr, "ignored");
        std::string seen = ReadFile(out);
        // Session id and nice value must read "pid 0" with the shell's pid.
        size_t pidAt = seen.find('\n', seen.find("\n/\n") + 3) + 1;
        std::string pid = seen.substr(pidAt, seen.find('\n', pidAt) - pidAt);
        std::string wanted = "/dev/null\n/dev/null\n/dev/null\n/\n" + pid + " 0\n" + pid + "\n" +
                             "PATH=/usr/bin:/bin;\n/bin/sh;-c;" + script + ";";
        if (result != 0 || seen != wanted) {
            return "result " + std::to_string(result) + ", child saw:\n" + seen + "\nwanted:\n" + wanted;
        }
        return std::string();
    });
}

// The SIGCHLD action in force before the call, and what the call must
// leave behind.
struct ChildSignalCase {
    const char *szName;
    void (*handler)(int);
    int flags;
};

std::string RunFalseUnder(const ChildSignalCase &c)
{
    struct sigaction action {};
    action.sa_handler = c.handler;
    action.sa_flags = c.flags;
    sigaction(SIGCHLD, &action, nullptr);
    int result = VLIBCProcExecl("/bin/false", 0, nullptr);
    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    if (after.sa_handler != c.handler || (after.sa_flags & SA_NOCLDWAIT) != (c.flags & SA_NOCLDWAIT)) {
        return std::string("SIGCHLD action not restored");
    }
    // The kernel reaping children on its own would make a failure look
    // like a success (0).
    return result == 1 ? "" : "exit code " + std::to_string(result);
}

TEST(ProcExecl, FailingProgramIsSeenWhateverTheSigchldAction)
{
    const ChildSignalCase cases[] = {
        {"default", SIG_DFL, 0},
        {"no zombies wanted", SIG_DFL, SA_NOCLDWAIT},
        {"ignored", SIG_IGN, 0},
        {"ignored and no zombies wanted", SIG_IGN, SA_NOCLDWAIT},
    };
    for (const ChildSignalCase &c : cases) {
        SCOPED_TRACE(c.szName);
        VELA_EXPECT_CHILD_OK([&] { return RunFalseUnder(c); });
    }
}

TEST(ProcExecl, FailedForkRestoresNoWaitFlag)
{
    VELA_EXPECT_CHILD_OK([] {
        if (geteuid() != 0) {
            return std::string("skip: needs root to drop to a limited user");
        }
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        action.sa_flags = SA_NOCLDWAIT;
        sigaction(SIGCHLD, &action, nullptr);
        // An unprivileged user allowed no processes cannot fork.
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0 || setresuid(65534, 65534, 65534) != 0) {
            return vela::test::Errno("skip: limit processes");
        }
        int result = VLIBCProcExecl("/bin/true", 0, nullptr);
        struct sigaction after {};
        sigaction(SIGCHLD, nullptr, &after);
        if (result != -1 || VLIBCErrorGetCode() != ERR_SYSTEM_CALL) {
            return "fork did not fail: " + std::to_string(result);
        }
        return (after.sa_flags & SA_NOCLDWAIT) != 0 ? "" : std::string("SA_NOCLDWAIT lost");
    });
}

TEST(ProcExecl, DaemonIsNotWaitedFor)
{
    VELA_EXPECT_CHILD_OK([] {
        int rgfd[2];
        if (pipe2(rgfd, O_CLOEXEC) != 0) {
            return vela::test::Errno("pipe");
        }
        // The program blocks on its input until the pipe is closed below;
        // only its input end survives the exec.
        dup2(rgfd[0], STDIN_FILENO);
        close(rgfd[0]);
        int result = VLIBCProcExecl("/bin/sh", PROC_FLAG_DAEMON, "-c", "read x; exit 3", nullptr);
        close(rgfd[1]);
        return result == 0 ? "" : "result " + std::to_string(result);
    });
}

}  // namespace
